// rtspcam: the picture size and frame rate an H.264 sequence parameter set
// declares, read without decoding (ITU-T H.264 7.3.2.1.1 and E.1.1). Part of
// the rtspcam example plug-in; header-only so its tests can include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtspcam {

struct SpsInfo {
  uint32_t width = 0, height = 0;  // the cropped picture, in pixels
  uint32_t millifps = 0;           // from the VUI timing; 0 when the SPS has none
};

// Reads bits of a NAL unit's payload, emulation prevention bytes (00 00 03)
// removed. Reading past the end sets `overrun` and yields zeros.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) {
    bytes_.reserve(size);
    int zeros = 0;
    for (size_t i = 0; i < size; ++i) {
      if (zeros >= 2 && data[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = data[i] == 0 ? zeros + 1 : 0;
      bytes_.push_back(data[i]);
    }
  }
  uint32_t bit() {
    if (at_ >= bytes_.size() * 8) {
      overrun = true;
      return 0;
    }
    const uint32_t b = (bytes_[at_ / 8] >> (7 - at_ % 8)) & 1u;
    ++at_;
    return b;
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | bit();
    return v;
  }
  // ue(v); a code longer than 32 bits is damage.
  uint32_t ue() {
    int zeros = 0;
    while (bit() == 0) {
      if (overrun || ++zeros > 31) {
        overrun = true;
        return 0;
      }
    }
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + bits(zeros));
  }
  int32_t se() {
    const uint32_t k = ue();
    return k & 1 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
  bool overrun = false;

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

// `nal` is one SPS NAL unit, its header byte (type 7) first, no start code.
// False when it is not an SPS or is damaged.
inline bool readSps(const uint8_t* nal, size_t size, SpsInfo& info) {
  if (size < 4 || (nal[0] & 0x1f) != 7) return false;
  BitReader r(nal + 1, size - 1);
  const uint32_t profile = r.bits(8);
  r.bits(16);  // constraint flags, level
  r.ue();      // seq_parameter_set_id
  uint32_t chromaFormat = 1;
  bool separatePlanes = false;
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
      profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
      profile == 135) {
    chromaFormat = r.ue();
    if (chromaFormat > 3) return false;
    if (chromaFormat == 3) separatePlanes = r.bit();
    r.ue();   // bit_depth_luma_minus8
    r.ue();   // bit_depth_chroma_minus8
    r.bit();  // qpprime_y_zero_transform_bypass_flag
    if (r.bit()) {  // seq_scaling_matrix_present_flag
      for (int i = 0; i < (chromaFormat != 3 ? 8 : 12) && !r.overrun; ++i) {
        if (!r.bit()) continue;
        int last = 8, next = 8;
        for (int j = 0; j < (i < 6 ? 16 : 64) && next != 0; ++j) {
          next = static_cast<int>(((int64_t{last} + r.se()) % 256 + 256) % 256);
          if (next != 0) last = next;
        }
      }
    }
  }
  r.ue();  // log2_max_frame_num_minus4
  const uint32_t pocType = r.ue();
  if (pocType == 0) {
    r.ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (pocType == 1) {
    r.bit();  // delta_pic_order_always_zero_flag
    r.se();
    r.se();
    const uint32_t cycle = r.ue();
    if (cycle > 255) return false;
    for (uint32_t i = 0; i < cycle; ++i) r.se();
  } else if (pocType != 2) {
    return false;
  }
  r.ue();   // max_num_ref_frames
  r.bit();  // gaps_in_frame_num_value_allowed_flag
  const uint64_t widthMbs = uint64_t{r.ue()} + 1, heightMapUnits = uint64_t{r.ue()} + 1;
  const uint32_t frameMbsOnly = r.bit();
  if (!frameMbsOnly) r.bit();  // mb_adaptive_frame_field_flag
  r.bit();                     // direct_8x8_inference_flag
  uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  if (r.bit()) {
    cropLeft = r.ue();
    cropRight = r.ue();
    cropTop = r.ue();
    cropBottom = r.ue();
  }
  const uint32_t arrayType = separatePlanes ? 0 : chromaFormat;
  const uint64_t cropUnitX = arrayType == 0 || arrayType == 3 ? 1 : 2;
  const uint64_t cropUnitY = (arrayType == 1 ? 2 : 1) * (2 - frameMbsOnly);
  const uint64_t fullWidth = widthMbs * 16, fullHeight = heightMapUnits * 16 * (2 - frameMbsOnly);
  const uint64_t cropX = cropUnitX * (cropLeft + cropRight), cropY = cropUnitY * (cropTop + cropBottom);
  // No level allows a picture side over 16,384 pixels: larger is damage, and
  // would not fit the frame details.
  if (r.overrun || fullWidth > 16384 || fullHeight > 16384 || cropX >= fullWidth || cropY >= fullHeight) return false;
  info.width = static_cast<uint32_t>(fullWidth - cropX);
  info.height = static_cast<uint32_t>(fullHeight - cropY);
  info.millifps = 0;
  if (!r.bit()) return true;  // vui_parameters_present_flag
  if (r.bit() && r.bits(8) == 255) r.bits(32);  // aspect ratio; 255: sar width, height
  if (r.bit()) r.bit();                          // overscan
  if (r.bit()) {                                 // video signal type
    r.bits(4);
    if (r.bit()) r.bits(24);  // colour description
  }
  if (r.bit()) {  // chroma location
    r.ue();
    r.ue();
  }
  if (r.bit()) {  // timing info: a frame lasts two ticks
    const uint64_t tick = r.bits(32), scale = r.bits(32);
    const uint64_t value = tick == 0 ? 0 : scale * 1000 / (2 * tick);
    if (!r.overrun && value <= UINT32_MAX) info.millifps = static_cast<uint32_t>(value);
  }
  return true;
}

}  // namespace rtspcam
