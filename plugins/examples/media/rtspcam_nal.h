// rtspcam: the NAL units of an H.264 access unit in Annex B form that the
// camera looks at, found without decoding. Part of the rtspcam example
// plug-in; header-only so its tests can include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace rtspcam {

// The NAL units of an Annex B buffer that matter here: whether it holds an IDR
// slice, where its first SPS is, and its parameter sets (SPS and PPS, each
// behind a 4-byte start code) when it carries both.
struct NalSummary {
  bool idr = false;
  const uint8_t* sps = nullptr;  // the first SPS, from its header byte
  size_t spsSize = 0;
  std::vector<uint8_t> parameterSets;
};

inline NalSummary scanNals(const uint8_t* data, size_t size) {
  static const uint8_t kStart[] = {0, 0, 0, 1};
  NalSummary found;
  bool pps = false;
  size_t at = std::string::npos;  // the NAL unit being read, from its header byte
  auto finish = [&](size_t end) {
    if (at == std::string::npos || at >= end) return;
    while (end > at + 1 && data[end - 1] == 0) --end;  // the next start code's leading zero
    const int type = data[at] & 0x1f;
    found.idr |= type == 5;
    if (type == 7 && found.sps == nullptr) {
      found.sps = data + at;
      found.spsSize = end - at;
    }
    if (type == 7 || type == 8) {
      pps |= type == 8;
      found.parameterSets.insert(found.parameterSets.end(), kStart, kStart + sizeof kStart);
      found.parameterSets.insert(found.parameterSets.end(), data + at, data + end);
    }
  };
  // Slice data holds a zero byte about once in 256: memchr skips to the next
  // one many bytes at a time, where a byte-by-byte look cost more than the
  // rest of the frame's handling.
  for (size_t i = 0; i + 3 < size;) {
    const void* zero = std::memchr(data + i, 0, size - 3 - i);
    if (zero == nullptr) break;
    i = static_cast<size_t>(static_cast<const uint8_t*>(zero) - data);
    if (data[i + 1] != 0 || data[i + 2] != 1) {
      ++i;
      continue;
    }
    finish(i);
    at = i + 3;
    i += 3;
  }
  finish(size);
  if (found.sps == nullptr || !pps) found.parameterSets.clear();
  return found;
}

}  // namespace rtspcam
