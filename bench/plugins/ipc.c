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
#include <dvrcore/plugin_util.h>
#include <stdatomic.h>
#include <stdlib.h>

#define IPC_ADDRESS 0x00400000ull /* pluginId 0x40 */

static PostEventFn post;
static _Atomic uint64_t received;

DVR_EXPORT int32_t Load(const LoadParms* parms, PluginDesc* desc) {
  post = parms->postEvent;
  desc->address = IPC_ADDRESS;
  return 0;
}

DVR_EMPTY_ENTRY_POINT(Unload)
DVR_EMPTY_ENTRY_POINT(Open)
DVR_EMPTY_ENTRY_POINT(Close)

DVR_EXPORT int32_t OnIpcResult(const void* packet, uint32_t length) {
  (void)packet;
  (void)length;
  atomic_fetch_add_explicit(&received, 1, memory_order_release);
  return 0;
}

DVR_EXPORT _Atomic uint64_t* benchIpcReceived(void) { return &received; }

/* Posts `count` packets of `size` bytes (16..65,536, header included) for the
 * daemon. Returns how many the core refused. */
DVR_EXPORT uint32_t benchIpcPost(uint32_t size, uint32_t count) {
  static uint8_t* buffer;
  static uint32_t capacity;
  if (size < DVR_IPC_HEADER_SIZE) return count;
  if (size > capacity) {
    free(buffer);
    buffer = calloc(1, size);
    capacity = buffer ? size : 0;
    if (!buffer) return count;
  }
  dvr_ipc_header(buffer, size, IPC_ADDRESS, 100, 0); /* our id in bits 20..27: answers come back here */
  uint32_t refused = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (dvr_post_ipc(post, IPC_ADDRESS, buffer, size) != DVR_POST_OK) ++refused;
  return refused;
}
