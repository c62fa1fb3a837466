/* h264_frame.h: how the media example plug-ins describe an H.264 access unit
 * in a video event. Shared by rtspcam (which posts them), tsrecorder (which
 * records them and posts them back as search results) and any plug-in that
 * consumes them. Built only on the SDK headers.
 *
 * The event's data is one access unit in Annex B form (start codes before
 * each NAL unit). Every key frame carries the stream's parameter sets (SPS and
 * PPS) in-band, in front of its first slice, so a consumer can start decoding
 * at any key frame without anything else.
 *
 * The event's timeSeconds / timeMillis is the frame's media time: the wall
 * clock when the camera received the stream's first frame, plus the frame's
 * presentation time since then. frameFlags is 1 for a key frame, 2 otherwise.
 *
 * The event's details (little-endian):
 *   offset 0   u32  magic "H264" (0x34363248)
 *   offset 4   u16  width in pixels  (0 when unknown)
 *   offset 6   u16  height in pixels (0 when unknown)
 *   offset 8   u32  camera id, from the camera's settings
 *   offset 12  u32  frame rate in frames per 1000 s (25 fps: 25000; 0 when unknown)
 *   offset 16  u64  presentation time in 90 kHz units since the camera's
 *                   first frame of this connection
 */
#ifndef DVRCORE_EXAMPLES_H264_FRAME_H
#define DVRCORE_EXAMPLES_H264_FRAME_H

#include <dvrcore/plugin_util.h>

#define H264_FRAME_MAGIC 0x34363248u /* "H264" */

typedef struct H264FrameInfo {
  uint16_t width, height;
  uint32_t cameraId;
  uint32_t millifps;
  uint64_t pts90k;
} H264FrameInfo;

static inline void h264_put_info(uint8_t* details, const H264FrameInfo* info) {
  dvr_put_le32(details, H264_FRAME_MAGIC);
  details[4] = (uint8_t)info->width;
  details[5] = (uint8_t)(info->width >> 8);
  details[6] = (uint8_t)info->height;
  details[7] = (uint8_t)(info->height >> 8);
  dvr_put_le32(details + 8, info->cameraId);
  dvr_put_le32(details + 12, info->millifps);
  dvr_put_le64(details + 16, info->pts90k);
}

/* 1 and *info filled when the details describe an H.264 access unit, else 0. */
static inline int h264_get_info(const uint8_t* details, H264FrameInfo* info) {
  if (dvr_get_le32(details) != H264_FRAME_MAGIC) return 0;
  info->width = (uint16_t)(details[4] | details[5] << 8);
  info->height = (uint16_t)(details[6] | details[7] << 8);
  info->cameraId = dvr_get_le32(details + 8);
  info->millifps = dvr_get_le32(details + 12);
  info->pts90k = dvr_get_le64(details + 16);
  return 1;
}

#endif
