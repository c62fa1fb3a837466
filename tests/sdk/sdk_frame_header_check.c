/* Compiles the frame description alone as strict C11, warnings as errors, as a
 * C plug-in that exchanges H.264 frames includes it. */
#include <dvrcore/h264_frame.h>

int sdk_c_frame(EventParms* e) {
  H264FrameInfo info = {640, 360, 1, 25000, 0, H264_GAP_NONE};
  h264_put_info(e->details, &info);
  return h264_get_info(e->details, &info);
}
