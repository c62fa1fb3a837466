/* ipc: the plug-in of the daemon channel benchmarks, built only against the
 * SDK header. Plug-in id 0x40: daemon packets whose address carries 0x40 in
 * bits 20..27 come to its "OnIpcResult", which only counts them, so the
 * figures measure the core's channel, not the plug-in.
 *
 * The benchmark finds these with dlsym on the loaded library:
 *   benchIpcReceived()   packets "OnIpcResult" was given (written on the I/O thread)
 *   benchIpcPost(...)    posts packets for the daemon through this copy's
 *                        post-event function, from the calling thread, as a
 *                        plug-in's own thread would
 */
#include <dvrcore/plugin_api.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

enum { kPluginId = 0x40 };

static PostEventFn post;
static _Atomic uint64_t received;

EXPORT int32_t Load(const LoadParms* parms, PluginDesc* desc) {
  post = parms->postEvent;
  desc->address = (uint64_t)kPluginId << 16;
  return 0;
}

EXPORT int32_t Unload(const UnloadParms* parms, UnloadResult* result) {
  (void)parms;
  (void)result;
  return 0;
}

EXPORT int32_t Open(const OpenParms* parms, OpenResult* result) {
  (void)parms;
  (void)result;
  return 0;
}

EXPORT int32_t Close(const CloseParms* parms, CloseResult* result) {
  (void)parms;
  (void)result;
  return 0;
}

EXPORT int32_t OnIpcResult(const void* packet, uint32_t length) {
  (void)packet;
  (void)length;
  atomic_fetch_add_explicit(&received, 1, memory_order_release);
  return 0;
}

EXPORT _Atomic uint64_t* benchIpcReceived(void) { return &received; }

/* Posts `count` packets of `size` bytes (16..65,536, header included) for the
 * daemon. Returns how many the core refused. */
EXPORT uint32_t benchIpcPost(uint32_t size, uint32_t count) {
  static uint8_t* buffer;
  static uint32_t capacity;
  if (size < 16) return count;
  if (size > capacity) {
    free(buffer);
    buffer = calloc(1, size);
    capacity = buffer ? size : 0;
    if (!buffer) return count;
  }
  const uint32_t header[4] = {size, (uint32_t)kPluginId << 20, 100, 0};
  memcpy(buffer, header, sizeof header);
  uint32_t refused = 0;
  for (uint32_t i = 0; i < count; ++i) {
    EventParms e;
    memset(&e, 0, sizeof e);
    e.size = DVR_EVENT_SIZE;
    e.version = DVR_EVENT_VERSION;
    e.kind = DVR_KIND_IPC;
    e.source = (uint64_t)kPluginId << 16;
    e.data = buffer;
    e.dataLength = size;
    if (post(&e) != 0) ++refused;
  }
  return refused;
}
