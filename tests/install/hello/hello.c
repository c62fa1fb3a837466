#include <dvrcore/plugin_api.h>
#include <string.h>

static PostEventFn post; /* valid from Load until Unload returns */

int32_t Load(const LoadParms* parms, PluginDesc* desc) {
  post = parms->postEvent;
  desc->address = 0x00200000;        /* plug-in id 0x20 */
  desc->alarmWord = DVR_RECEIVE_BIT; /* deliver alarm events to OnEvent */
  return 0;
}
int32_t Unload(const UnloadParms* p, UnloadResult* r) { (void)p; (void)r; return 0; }
int32_t Open(const OpenParms* p, OpenResult* r) { (void)p; (void)r; return 0; }
int32_t Close(const CloseParms* p, CloseResult* r) { (void)p; (void)r; return 0; }

int32_t OnEvent(EventParms* e) { /* the dispatcher thread: return quickly */
  static const char text[] = "alarm seen";
  EventParms log;
  memset(&log, 0, sizeof log);
  log.size = DVR_EVENT_SIZE, log.version = DVR_EVENT_VERSION, log.kind = DVR_KIND_LOG;
  log.flags = DVR_FLAG_LIVE | DVR_FLAG_TEXT_PAYLOAD, log.source = 0x00200000, log.param = 50;
  log.data = (void*)text, log.dataLength = sizeof text - 1;
  post(&log); /* the core copies the text during the call */
  (void)e;
  return 0;   /* 0: not keeping e->data, so no decref is owed */
}
