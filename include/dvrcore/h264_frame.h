/*
 * dvrcore plug-in SDK: the H.264 frame description shared by plug-ins that
 * exchange video, as the example plug-ins do (rtspcam posts such frames,
 * tsrecorder records them and posts them back as search results). Include it
 * as <dvrcore/h264_frame.h>; it needs only the SDK's headers and compiles as
 * C11 and as C++.
 *
 * A live H.264 frame is an event of kind DVR_KIND_VIDEO (word exactly 0x1)
 * with DVR_FLAG_LIVE set (the VideoEvt typed view); a frame read back from a
 * recording is the same with DVR_FLAG_STORED instead (StoredVideoEvt):
 *
 *   data          one access unit in Annex B form (a start code before each
 *                 NAL unit). Every key frame carries the stream's parameter
 *                 sets (SPS and PPS) in-band, in front of its first slice, so
 *                 a consumer can start decoding at any key frame without
 *                 anything else.
 *   timeSeconds,  the frame's time in milliseconds since 1970 (UTC), split:
 *   timeMillis    timeSeconds * 1000 + timeMillis, with timeMillis 0..999.
 *                 It is the frame's media time: the wall clock when the frame
 *                 reached the camera plug-in, spaced from the frames before it
 *                 by the camera's own clock. A camera follows a step of the wall
 *                 clock at its next frame, so times may go back once when the
 *                 clock is set back.
 *   frameFlags    1 for a key frame, 2 otherwise.
 *   details       an H264FrameInfo, written by h264_put_info and read by
 *                 h264_get_info, little-endian:
 *     offset 0   u32  magic "H264" (0x34363248): the details describe a frame
 *     offset 4   u16  width in pixels  (0 when unknown)
 *     offset 6   u16  height in pixels (0 when unknown)
 *     offset 8   u32  camera id, from the camera's settings
 *     offset 12  u32  frame rate in frames per 1000 s (25 fps: 25000; 0 when unknown)
 *     offset 16  u64  presentation time in 90 kHz units since the camera's
 *                     first frame of this connection (in a search result:
 *                     since the search's first result)
 *     offset 24  u32  gap reason: why the camera sent nothing before this
 *                     frame. 0 none; on the first frame of a connection that
 *                     follows an outage, 1 the camera was lost, 2 it stalled
 *                     (its session was dropped because no frame came)
 */
#ifndef DVRCORE_H264_FRAME_H
#define DVRCORE_H264_FRAME_H

#include <dvrcore/plugin_util.h>

#define H264_FRAME_MAGIC 0x34363248u /* "H264" */

/* The details of a frame, unpacked; the fields as the table above says. */
typedef struct H264FrameInfo {
  uint16_t width, height;
  uint32_t cameraId;
  uint32_t millifps; /* frames per 1000 s */
  uint64_t pts90k;
  uint32_t gapReason; /* H264_GAP_* */
} H264FrameInfo;

#define H264_GAP_NONE 0u
#define H264_GAP_CAMERA_LOST 1u
#define H264_GAP_CAMERA_STALLED 2u

/* Writes the magic and *info into the first 28 bytes of details. */
static inline void h264_put_info(uint8_t* details, const H264FrameInfo* info) {
  dvr_put_le32(details, H264_FRAME_MAGIC);
  details[4] = (uint8_t)info->width;
  details[5] = (uint8_t)(info->width >> 8);
  details[6] = (uint8_t)info->height;
  details[7] = (uint8_t)(info->height >> 8);
  dvr_put_le32(details + 8, info->cameraId);
  dvr_put_le32(details + 12, info->millifps);
  dvr_put_le64(details + 16, info->pts90k);
  dvr_put_le32(details + 24, info->gapReason);
}

/* 1 and *info filled when the details describe an H.264 access unit, else 0. */
static inline int h264_get_info(const uint8_t* details, H264FrameInfo* info) {
  if (dvr_get_le32(details) != H264_FRAME_MAGIC) return 0;
  info->width = (uint16_t)(details[4] | details[5] << 8);
  info->height = (uint16_t)(details[6] | details[7] << 8);
  info->cameraId = dvr_get_le32(details + 8);
  info->millifps = dvr_get_le32(details + 12);
  info->pts90k = dvr_get_le64(details + 16);
  info->gapReason = dvr_get_le32(details + 24);
  return 1;
}

#endif /* DVRCORE_H264_FRAME_H */
