// The camera's look at an access unit's NAL units: IDR slices, the first SPS
// and the parameter sets, wherever the start codes fall in the buffer.
#include "rtspcam_nal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string hex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

TEST(RtspcamNal, FindsIdrSpsAndParameterSetsWhereverTheStartCodesFall) {
  const struct {
    const char* what;
    const char* unit;
    bool idr;
    const char* sps;             // hex, "" when none
    const char* parameterSets;   // hex, "" when not both
  } kCases[] = {
      {"key frame: SPS, PPS, IDR behind 4-byte start codes", "00000001 6742aa 00000001 68ce 00000001 658811",
       true, "6742aa", "000000016742aa0000000168ce"},
      {"3-byte start codes", "000001 6742aa 000001 68ce 000001 658811", true, "6742aa",
       "000000016742aa0000000168ce"},
      {"other frame", "00000001 09f0 00000001 419a22", false, "", ""},
      {"SPS without PPS", "00000001 6742aa 00000001 658811", true, "6742aa", ""},
      {"a second SPS is not the first", "000001 6742aa 000001 6743bb 000001 68ce", false, "6742aa",
       "000000016742aa000000016743bb0000000168ce"},
      {"zero bytes and escapes inside a NAL unit", "000001 41 00ff 000003 0000 0300 00 02 00ff 00", false, "", ""},
      {"a run of zeros before a start code", "000001 41ff 0000000000 01 658811", true, "", ""},
      {"the start code's leading zero is not the SPS's", "000001 6742aa 00 00000001 68ce", false, "6742aa",
       "000000016742aa0000000168ce"},
      {"zeros at the end of the buffer", "000001 6742aa 0000", false, "6742aa", ""},
      {"a NAL unit of its header byte alone, last", "ff 000001 65", true, "", ""},
      {"a start code with nothing after it", "ff 000001", false, "", ""},
      {"no start code", "ffeeddcc00ff01", false, "", ""},
      {"start code split by the buffer's end", "419a 0000", false, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> unit = bytes(c.unit);
    const rtspcam::NalSummary found = rtspcam::scanNals(unit.data(), unit.size());
    EXPECT_EQ(found.idr, c.idr);
    EXPECT_EQ(found.sps == nullptr ? "" : hex(found.sps, found.spsSize), c.sps);
    EXPECT_EQ(hex(found.parameterSets.data(), found.parameterSets.size()), c.parameterSets);
  }
}

// An IDR slice far into a large frame is found, past long stretches with no
// zero byte and stretches of single zeros.
TEST(RtspcamNal, FindsAnIdrSliceDeepInALargeFrame) {
  std::vector<uint8_t> unit = bytes("00000001 4188");
  for (size_t i = 0; i < 200000; ++i) unit.push_back(i % 300 == 0 ? 0 : static_cast<uint8_t>(1 + i % 251));
  const std::vector<uint8_t> idr = bytes("00000001 6588 00 01");
  unit.insert(unit.end(), idr.begin(), idr.end());
  EXPECT_TRUE(rtspcam::scanNals(unit.data(), unit.size()).idr);
  unit.resize(unit.size() - idr.size());
  EXPECT_FALSE(rtspcam::scanNals(unit.data(), unit.size()).idr);
}

}  // namespace
