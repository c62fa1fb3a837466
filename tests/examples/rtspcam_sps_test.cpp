// The SPS reader of rtspcam over parameter sets written by x264 (through
// ffmpeg): picture size with cropping, and the frame rate of the VUI timing.
#include "rtspcam_sps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(RtspcamSps, SizeAndRateOfRealParameterSets) {
  const struct {
    const char* what;
    const char* sps;
    uint32_t width, height, millifps;
  } kCases[] = {
      {"baseline 320x240 at 25", "6742c00dd90141fb011000000300100000030320f142a480", 320, 240, 25000},
      {"high 640x360 (cropped) at 29.97", "6764001eacd940a02ff9701100000303e90000ea600f162d96", 640, 360, 29970},
      {"main 1920x1080 (cropped) at 5", "674d4028eca03c0113f2e022000003000200000300141e30632c", 1920, 1080, 5000},
      {"high 4:4:4 1280x720 at 50", "67f40020919b280a00b76022000003000200000300c81e30632c", 1280, 720, 50000},
      {"interlaced 720x576 at 25", "67f4001e919b2816849b011000000300100000030321f1429960", 720, 576, 25000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const auto sps = bytes(c.sps);
    rtspcam::SpsInfo info;
    ASSERT_TRUE(rtspcam::readSps(sps.data(), sps.size(), info));
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.millifps, c.millifps);
  }
}

TEST(RtspcamSps, DamagedOrForeignUnitsAreRefused) {
  const auto sps = bytes("6742c00dd90141fb011000000300100000030320f142a480");
  rtspcam::SpsInfo info;
  // Every truncation ends in the size fields or before: refused, never read past.
  for (size_t n = 0; n < 8; ++n) EXPECT_FALSE(rtspcam::readSps(sps.data(), n, info)) << n << " bytes";
  auto pps = sps;
  pps[0] = 0x68;  // a PPS header
  EXPECT_FALSE(rtspcam::readSps(pps.data(), pps.size(), info));
  const auto zeros = std::vector<uint8_t>(64, 0);  // exp-Golomb codes that never end
  auto endless = zeros;
  endless[0] = 0x67;
  EXPECT_FALSE(rtspcam::readSps(endless.data(), endless.size(), info));
}

TEST(RtspcamSps, AnSpsWithoutTimingHasNoRate) {
  // A baseline SPS written field by field, with no VUI.
  std::string bits;
  auto put = [&](uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits += (v >> i & 1) ? '1' : '0';
  };
  auto ue = [&](uint32_t v) {
    int n = 0;
    while ((v + 1) >> (n + 1)) ++n;
    put(0, n);
    put(v + 1, n + 1);
  };
  put(66, 8), put(0xc0, 8), put(13, 8), ue(0);  // baseline, level 1.3, id 0
  ue(0), ue(0), ue(2);                          // frame num, poc type 0 and its lsb length
  ue(1), put(0, 1);                             // reference frames, no gaps
  ue(19), ue(14), put(1, 1), put(1, 1);         // 320x240 in macroblocks, frames only, direct 8x8
  put(0, 1), put(0, 1), put(1, 1);              // no cropping, no VUI, stop bit
  while (bits.size() % 8) bits += '0';
  std::vector<uint8_t> sps{0x67};
  for (size_t i = 0; i < bits.size(); i += 8)
    sps.push_back(static_cast<uint8_t>(std::stoi(bits.substr(i, 8), nullptr, 2)));
  rtspcam::SpsInfo info;
  ASSERT_TRUE(rtspcam::readSps(sps.data(), sps.size(), info));
  EXPECT_EQ(info.width, 320u);
  EXPECT_EQ(info.height, 240u);
  EXPECT_EQ(info.millifps, 0u);
}

}  // namespace
