/* hello: the smallest complete plug-in. It logs a line when the core opens it
 * and one for each alarm event it receives. The same source builds as C and as
 * C++; <dvrcore/plugin_api.h> is the whole contract. */
#include <dvrcore/plugin_util.h> /* the optional helpers; includes <dvrcore/plugin_api.h> */

#ifdef __cplusplus
using namespace tl::core; /* in C++ the SDK's records are in namespace tl::core */
#endif

/* Plug-ins written outside the dvrcore project take an id from
 * DVR_PLUGIN_ID_EXTERNAL_FIRST to DVR_PLUGIN_ID_EXTERNAL_LAST (0x80 to 0xfe). */
#define HELLO_ADDRESS DVR_ADDRESS_OF_ID(0x80) /* plug-in id 0x80 */

static PostEventFn post; /* valid from Load until Unload returns */

DVR_EXPORT int32_t Load(const LoadParms* parms, PluginDesc* desc) {
  post = parms->postEvent;
  desc->address = HELLO_ADDRESS;
  desc->alarmWord = DVR_RECEIVE_BIT; /* deliver alarm events to OnEvent */
  return 0;
}
DVR_EMPTY_ENTRY_POINT(Unload)
DVR_EMPTY_ENTRY_POINT(Close)

DVR_EXPORT int32_t Open(const OpenParms* parms, OpenResult* result) {
  (void)parms;
  (void)result;
  /* A live text line at level 50 (DVR_LOG_WARNING, shown at the default
   * threshold) under our own id: the core writes it tagged "hello". */
  dvr_post_logf(post, HELLO_ADDRESS, DVR_LOG_WARNING, "opened, id %02x, logging through the SDK helpers",
                (unsigned)dvr_log_id_of(HELLO_ADDRESS));
  return 0;
}

DVR_EXPORT int32_t OnEvent(EventParms* e) { /* the dispatcher thread: return quickly */
  (void)e;
  dvr_post_logf(post, HELLO_ADDRESS, DVR_LOG_WARNING, "alarm seen"); /* the core copies the text during the call */
  return 0; /* 0: not keeping e->data, so no decref is owed */
}
