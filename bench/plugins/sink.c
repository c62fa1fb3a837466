/* sink: the plug-in of the event benchmarks, built only against the SDK header.
 *
 * One build copied under several names: "sinkN.so" (N = 1..9) subscribes to
 * video and alarm events with plug-in id 0x10 + N; any other name subscribes to
 * nothing and serves as the poster. Unlike the test probe it journals nothing:
 * "OnEvent" costs one clock read and two stores, so the figures measure the
 * core, not the plug-in.
 *
 * The benchmark finds these with dlsym on the loaded library:
 *   benchSinkStats()  what this copy received (written on the dispatcher thread)
 *   benchPost(...)    posts events through this copy's post-event function, from
 *                     the calling thread, as a plug-in's own thread would
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <dvrcore/plugin_util.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Latencies of the last kLatencySlots events, by event number modulo the slots. */
enum { kLatencySlots = 1 << 16 };

typedef struct SinkStats {
  _Atomic uint64_t received;       /* events delivered to "OnEvent" */
  uint64_t latencyNs[kLatencySlots]; /* post-to-delivery time of stamped events, by number */
} SinkStats;

static SinkStats stats;
static PostEventFn post;
static uint64_t address;

static uint64_t monotonicNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

DVR_EXPORT int32_t Load(const LoadParms* parms, PluginDesc* desc) {
  post = parms->postEvent;
  Dl_info info;
  const char* name = "";
  if (dladdr((void*)Load, &info) && info.dli_fname) {
    const char* slash = strrchr(info.dli_fname, '/');
    name = slash ? slash + 1 : info.dli_fname;
  }
  if (strncmp(name, "sink", 4) == 0 && name[4] >= '1' && name[4] <= '9') {
    desc->address = (uint64_t)(0x10 + name[4] - '0') << 16;
    desc->videoWord = DVR_RECEIVE_BIT;
    desc->alarmWord = DVR_RECEIVE_BIT;
  } else {
    desc->address = 0x300000; /* the poster: id 0x30, receives nothing */
  }
  address = desc->address;
  return 0;
}

DVR_EMPTY_ENTRY_POINT(Unload)
DVR_EMPTY_ENTRY_POINT(Open)
DVR_EMPTY_ENTRY_POINT(Close)

/* A stamped event carries the monotonic time of its post in `param`. */
DVR_EXPORT int32_t OnEvent(EventParms* e) {
  const uint64_t n = atomic_load_explicit(&stats.received, memory_order_relaxed);
  if (e->param != 0) stats.latencyNs[n % kLatencySlots] = monotonicNs() - e->param;
  atomic_store_explicit(&stats.received, n + 1, memory_order_release);
  return 0;
}

DVR_EXPORT SinkStats* benchSinkStats(void) { return &stats; }

/* Posts `count` events of `kind` with `size` data bytes; with `stamp` each
 * carries the time of its post. Returns how many the core refused. */
DVR_EXPORT uint32_t benchPost(uint64_t kind, uint32_t size, uint32_t count, int stamp) {
  static uint8_t* buffer;
  static uint32_t capacity;
  if (size > capacity) {
    free(buffer);
    buffer = calloc(1, size);
    capacity = buffer ? size : 0;
    if (!buffer) return count;
  }
  uint32_t refused = 0;
  for (uint32_t i = 0; i < count; ++i) {
    EventParms e;
    dvr_event_from(&e, kind, DVR_FLAG_LIVE, address);
    e.data = size ? buffer : NULL;
    e.dataLength = size;
    if (stamp) e.param = monotonicNs();
    if (post(&e) != 0) ++refused;
  }
  return refused;
}
