// Compiles the SDK's helper header alone in C++, warnings as errors, with
// nothing of the core around it: every helper and the entry-point macro are
// used once, as a C++ plug-in calls them.
#include <dvrcore/plugin_util.h>

DVR_EMPTY_ENTRY_POINT(Close)

uint32_t sdkCxxUtil(tl::core::PostEventFn post, tl::core::EventParms& e, uint8_t* bytes) {
  dvr_event_init(&e, DVR_KIND_ALARM);
  dvr_event_from(&e, DVR_KIND_VIDEO, DVR_FLAG_LIVE, 0x00200000);
  dvr_ipc_header(bytes, 24, 0x00200000, 0x100, 0);
  dvr_put_le64(bytes + 16, dvr_get_le64(bytes));
  dvr_put_le32(bytes + 16, dvr_get_le32(bytes));
  return dvr_post_logf(post, 0x00200000, 50, "%s %d", "line", 1) | dvr_post_log_text(post, 0x00200000, 50, "x", 1) |
         dvr_post_decref(post, 0x00200000, e.data) | dvr_post_search_request(post, 0x00200001, 1, bytes, 24) |
         dvr_post_cancel(post, 0x00200000, 0x00200001) | dvr_post_search_result(post, 0x00200000, 0x00100001, &e) |
         static_cast<uint32_t>(dvr_search_cancelled(post, 0x00200000, 0x00100001)) |
         dvr_post_ipc(post, 0x00200000, bytes, 24);
}
