/*
 * dvrcore plug-in SDK: optional helpers for the posts every plug-in makes.
 *
 * Header only, C11 and C++, built on <dvrcore/plugin_api.h> alone: every helper
 * fills an EventParms the way the core expects it and posts it through the
 * PostEventFn the plug-in received in "Load". A plug-in may use any of them or
 * none; they add no state and no symbol of their own.
 *
 * The own address word
 *   Most helpers take `own`: exactly the word the plug-in wrote into
 *   PluginDesc.address in "Load" (DVR_ADDRESS_CORE for a plug-in without an
 *   id). The core reads a post's source to decide whose it is: the log id a
 *   line is written and filtered under, the holder a decref is counted
 *   against, the plug-in a watchdog beat comes back to, and whether the post
 *   is a search request at all.
 *
 * What the helpers keep away from
 *   - A post whose source has an id (or is exactly DVR_ADDRESS_CORE) and
 *     whose destination has non-zero low 32 bits is taken for a search result:
 *     the core refuses it with DVR_POST_REFUSED unless it comes from the
 *     thread of a search call of a search that still stands. The helpers leave
 *     the destination 0 except in search requests, results and cancels.
 *   - A post whose source has no id (0, say) and whose destination has
 *     non-zero low 32 bits is a search request: the core answers 0 and no
 *     receiver ever sees it. Only dvr_post_search_request posts one.
 *   - The C++ typed views (LogEvt and the others) leave the source 0: posted
 *     as they are, a log line is written as the core's, a decref is ignored
 *     and the kept block leaks, a watchdog beat reaches nobody. The helpers
 *     set the source from `own`.
 *
 * Results
 *   The helpers that post return the core's 32-bit result, DVR_POST_OK or
 *   DVR_POST_REFUSED (see each helper for when). DVR_POST_THROTTLED is the
 *   answer a live audio or video post from dvr_event_from may also get.
 *
 * Threads
 *   Every helper may be called from any thread, between the start of "Load"
 *   and the return of "Unload", except dvr_post_search_result: only on the
 *   thread of the search call it answers.
 */
#ifndef DVRCORE_PLUGIN_UTIL_H
#define DVRCORE_PLUGIN_UTIL_H

#include <dvrcore/plugin_api.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* The core's results of a post (the low 32 bits of PostEventFn's answer). */
#define DVR_POST_OK 0u        /* queued, sent or done */
#define DVR_POST_REFUSED 1u   /* refused: see the helper for why */
#define DVR_POST_THROTTLED 5u /* live audio or video dropped while memory is short */

/* Most bytes of text dvr_post_logf formats on its own stack; longer text is
 * cut. Define it before including this header to change it. */
#ifndef DVR_LOG_LINE_MAX
#define DVR_LOG_LINE_MAX 512
#endif

/* The namespace of the SDK's records: tl::core in C++, none in C. The
 * helpers themselves are in the global namespace in both languages. */
#ifdef __cplusplus
#define DVR_UTIL_NS ::tl::core::
#else
#define DVR_UTIL_NS
#endif

/* Marks an entry point for export: C linkage and default visibility, so the
 * core finds it with dlsym even in a plug-in built with hidden visibility. */
#ifdef __cplusplus
#define DVR_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define DVR_EXPORT __attribute__((visibility("default")))
#endif

/* Defines the exported entry point `name` (Unload, Open or Close) for a
 * plug-in that has nothing to do in it: it accepts the call and returns 0.
 * Written at file scope with no semicolon after it:
 *   DVR_EMPTY_ENTRY_POINT(Unload)  */
#define DVR_EMPTY_ENTRY_POINT(name)                                                                  \
  DVR_EXPORT int32_t name(const DVR_UTIL_NS name##Parms* parms, DVR_UTIL_NS name##Result* result) { \
    (void)parms;                                                                                     \
    (void)result;                                                                                    \
    return 0;                                                                                        \
  }

#if defined(__GNUC__) || defined(__clang__)
#define DVR_UTIL_PRINTF(f, a) __attribute__((__format__(__printf__, f, a)))
#else
#define DVR_UTIL_PRINTF(f, a)
#endif

#define DVR_UTIL_T(type) DVR_UTIL_NS type

/* ---- Records ------------------------------------------------------------- */

/* dvr_event_init: makes *e a record of `kind` and nothing else.
 *   e     the record to fill
 *   kind  DVR_KIND_*
 * Zero-fills the record, then sets size, version, infoSize and infoVersion
 * and the kind. Source and destination stay 0: set the source (or use
 * dvr_event_from) before posting anything but a search request.
 * Returns nothing; posts nothing. Thread: any. */
static inline void dvr_event_init(DVR_UTIL_T(EventParms) * e, uint64_t kind) {
  memset(e, 0, sizeof *e);
  e->size = DVR_EVENT_SIZE;
  e->version = DVR_EVENT_VERSION;
  e->infoSize = DVR_EVENT_INFO_SIZE;
  e->infoVersion = DVR_EVENT_INFO_VERSION;
  e->kind = kind;
}

/* dvr_event_from: makes *e an event of this plug-in, ready for data and post.
 *   e      the record to fill
 *   kind   DVR_KIND_*
 *   flags  DVR_FLAG_* (DVR_FLAG_LIVE for something produced now)
 *   own    the plug-in's own address word
 * As dvr_event_init, with the flags and source = own. The destination stays
 * 0, so the core treats the post as an ordinary event.
 * Returns nothing; posts nothing. Thread: any. */
static inline void dvr_event_from(DVR_UTIL_T(EventParms) * e, uint64_t kind, uint64_t flags, uint64_t own) {
  dvr_event_init(e, kind);
  e->flags = flags;
  e->source = own;
}

/* ---- Log lines ----------------------------------------------------------- */

/* dvr_post_log_text: posts `length` bytes of `text` as a live log line.
 *   post    the post-event function from "Load"
 *   own     the plug-in's own address word: the line is written and filtered
 *           under its log id, and the log plug-in sees it as this plug-in's
 *   level   the line's level: written when at or above the threshold of the
 *           plug-in's log id (25 unless configured); above 99 it also goes to
 *           the system log
 *   text    the text, no terminating NUL needed; trailing newlines and NULs
 *           are not written. The core copies it during the call.
 *   length  bytes of text (cut to 4 GiB - 1)
 * Returns DVR_POST_OK when the line was taken, or dropped below the threshold
 * or for being empty; DVR_POST_REFUSED once the core is stopping (a line at
 * or above the threshold is still written and handed to the log plug-in) or
 * when it had no memory or room for it.
 * Thread: any, also inside a delivery and while the core stops. */
static inline uint32_t dvr_post_log_text(DVR_UTIL_T(PostEventFn) post, uint64_t own, int32_t level, const char* text,
                                         size_t length) {
  DVR_UTIL_T(EventParms) e;
  dvr_event_from(&e, DVR_KIND_LOG, DVR_FLAG_LIVE | DVR_FLAG_TEXT_PAYLOAD, own);
  e.param = (uint32_t)level; /* the core reads the level from the low 32 bits */
  e.data = (void*)text;      /* only read by the core */
  e.dataLength = (uint64_t)length > UINT32_MAX ? UINT32_MAX : (uint32_t)length;
  return (uint32_t)post(&e);
}

/* dvr_post_logv: formats a printf-style line into the caller's buffer and
 * posts it as dvr_post_log_text does.
 *   buffer, capacity  where the text is formatted; text beyond capacity - 1
 *                     bytes is cut
 *   format, args      as for vsnprintf; args is used up
 * Returns what dvr_post_log_text returns, or DVR_POST_REFUSED without posting
 * when there is no buffer or the format fails. Thread: any. */
static inline uint32_t dvr_post_logv(DVR_UTIL_T(PostEventFn) post, uint64_t own, int32_t level, char* buffer, size_t capacity,
                                     const char* format, va_list args) DVR_UTIL_PRINTF(6, 0);
static inline uint32_t dvr_post_logv(DVR_UTIL_T(PostEventFn) post, uint64_t own, int32_t level, char* buffer, size_t capacity,
                                     const char* format, va_list args) {
  if (buffer == NULL || capacity == 0) return DVR_POST_REFUSED;
  const int n = vsnprintf(buffer, capacity, format, args);
  if (n < 0) return DVR_POST_REFUSED;
  const size_t length = (size_t)n < capacity ? (size_t)n : capacity - 1;
  return dvr_post_log_text(post, own, level, buffer, length);
}

/* dvr_post_logf: formats a printf-style line on the stack (at most
 * DVR_LOG_LINE_MAX - 1 bytes, the rest is cut) and posts it as
 * dvr_post_log_text does. Returns what dvr_post_logv returns. Thread: any. */
static inline uint32_t dvr_post_logf(DVR_UTIL_T(PostEventFn) post, uint64_t own, int32_t level, const char* format, ...)
    DVR_UTIL_PRINTF(4, 5);
static inline uint32_t dvr_post_logf(DVR_UTIL_T(PostEventFn) post, uint64_t own, int32_t level, const char* format, ...) {
  char line[DVR_LOG_LINE_MAX];
  va_list args;
  va_start(args, format);
  const uint32_t result = dvr_post_logv(post, own, level, line, sizeof line, format, args);
  va_end(args);
  return result;
}

/* ---- Kept blocks ----------------------------------------------------------- */

/* dvr_post_decref: gives back a data block this plug-in kept (its OnEvent,
 * Write or IOCTL 2 answered non-zero for it). Exactly one per kept block; it
 * may be posted from any thread, even before the delivery call returned, and
 * also while the core stops.
 *   post  the post-event function from "Load"
 *   own   the plug-in's own address word: the core honours a decref only from
 *         the holder of the reference. Any other source (0 from a typed view,
 *         another id, the id without the exact DVR_ADDRESS_CORE of a plug-in
 *         without one) is ignored and the block is never freed.
 *   data  the event's data pointer as delivered
 * Returns DVR_POST_OK, also when the core ignored the decref: it logs a
 * pointer that is not a block this plug-in holds at level 50 instead.
 * Thread: any (see above). */
static inline uint32_t dvr_post_decref(DVR_UTIL_T(PostEventFn) post, uint64_t own, void* data) {
  DVR_UTIL_T(EventParms) e;
  dvr_event_from(&e, DVR_KIND_DECREF, 0, own);
  e.data = data;
  return (uint32_t)post(&e);
}

/* ---- Searches ---------------------------------------------------------------
 * A search request names its requester and the search in its destination
 * word: the requester's id in bits 16..23, the search identity in the low 32
 * bits (compared as a whole, id bits included; never 0). Every plug-in that
 * answers searches gets the request in a call of its own (OnSearch, or Read
 * with a request) on a search thread; its results carry the same destination
 * and come back to the requester's OnEvent with DVR_FLAG_STORED. */

/* dvr_post_search_request: asks every search provider for stored data.
 *   post         the post-event function from "Load"
 *   destination  the requester's id in bits 16..23, the search identity in the
 *                low 32 bits
 *   kind         the kind searched for (DVR_KIND_VIDEO, ...)
 *   data, length the request, in a form agreed with the providers; the core
 *                copies it during the call
 * The request goes out with source 0: a source with an id would make it a
 * result. Returns DVR_POST_OK when the core took it (also when no provider is
 * loaded); DVR_POST_REFUSED
 * once the core is stopping, or without posting when the identity (low 32
 * bits of destination) is 0 or there is no data: the core would deliver the
 * first as an ordinary event and drop the second unseen.
 * Thread: any; on a search thread the core takes the request (DVR_POST_OK)
 * but starts no search: a search does not start searches. */
static inline uint32_t dvr_post_search_request(DVR_UTIL_T(PostEventFn) post, uint64_t destination, uint64_t kind,
                                               const void* data, uint32_t length) {
  if ((uint32_t)destination == 0 || data == NULL || length == 0) return DVR_POST_REFUSED;
  DVR_UTIL_T(EventParms) e;
  dvr_event_init(&e, kind); /* no live flag: not something produced now */
  e.destination = destination;
  e.data = (void*)data; /* only read by the core */
  e.dataLength = length;
  return (uint32_t)post(&e);
}

/* dvr_post_cancel: the requester cancels its search.
 *   post         the post-event function from "Load"
 *   own          the plug-in's own address word
 *   destination  the request's destination word
 * From then on the core refuses the providers' results of that identity,
 * until a new request with the same identity. Returns DVR_POST_OK.
 * Thread: any, also inside the delivery of one of the search's results. */
static inline uint32_t dvr_post_cancel(DVR_UTIL_T(PostEventFn) post, uint64_t own, uint64_t destination) {
  DVR_UTIL_T(EventParms) e;
  dvr_event_from(&e, DVR_KIND_CANCEL, 0, own);
  e.destination = destination;
  return (uint32_t)post(&e);
}

/* dvr_post_search_result: posts one result of a search to its requester.
 *   post       the post-event function from "Load"
 *   own        the plug-in's own address word
 *   requester  the request's destination word (request->destination in
 *              OnSearch, parms->requester in Read)
 *   result     the result: a record from dvr_event_init with the kind, data,
 *              time and details set. The helper sets its source to `own`,
 *              its destination to `requester`, adds DVR_FLAG_STORED (the core
 *              then routes it to the requester alone) and clears
 *              DVR_FLAG_LIVE (a live log record would be written to the log
 *              again, live video could be dropped while memory is short). The
 *              core copies the data during the call.
 * A result without data (the usual end marker) is posted the same way.
 * Thread: only the thread the core runs this search's call on (OnSearch, or
 * Read with a request), while that call runs; the core refuses a result from
 * any other thread. With data the call may wait until the requester has let
 * go of this thread's previous result: hold no lock the plug-in's OnEvent
 * takes.
 * Returns DVR_POST_OK when the result was queued; DVR_POST_REFUSED when the
 * search was cancelled, the call is not on the search's thread, the core is
 * stopping or had no memory or room for the result, or, without posting, when
 * `requester` names no search (its low 32 bits are 0). */
static inline uint32_t dvr_post_search_result(DVR_UTIL_T(PostEventFn) post, uint64_t own, uint64_t requester,
                                              DVR_UTIL_T(EventParms) * result) {
  if ((uint32_t)requester == 0) return DVR_POST_REFUSED;
  result->source = own;
  result->destination = requester;
  result->flags = (result->flags | DVR_FLAG_STORED) & ~DVR_FLAG_LIVE;
  return (uint32_t)post(result);
}

/* dvr_search_cancelled: asks the core whether the requester cancelled the
 * search a provider is answering; worth asking between results that are
 * costly to produce.
 *   post       the post-event function from "Load"
 *   own        the plug-in's own address word
 *   requester  the request's destination word
 * Returns 1 when the search is cancelled, else 0. Any thread. */
static inline int dvr_search_cancelled(DVR_UTIL_T(PostEventFn) post, uint64_t own, uint64_t requester) {
  DVR_UTIL_T(EventParms) e;
  dvr_event_from(&e, DVR_KIND_CANCEL, DVR_FLAG_QUERY, own);
  e.destination = requester;
  return (uint32_t)post(&e) == 1;
}

/* ---- Packets for the daemon ------------------------------------------------
 * A packet is a 16-byte header and a payload, in the byte order of the
 * machine: u32 length of the whole packet, u32 address (the plug-in's id in
 * bits 20..27, so the daemon's answers come back to it), u32 type, u32 word
 * (the daemon's and the plug-in's affair). */
#define DVR_IPC_HEADER_SIZE 16u

/* dvr_ipc_header: writes a packet's header at `packet` (16 bytes, any
 * alignment): `length` (header included), the id of `own` in bits 20..27,
 * `type` and `word`. A plug-in without an id gets no answers: its packets
 * carry id 0. Returns nothing; posts nothing. Thread: any. */
static inline void dvr_ipc_header(void* packet, uint32_t length, uint64_t own, uint32_t type, uint32_t word) {
  const uint32_t header[4] = {length, (uint32_t)((own & DVR_ADDRESS_ID_MASK) << 4), type, word};
  memcpy(packet, header, sizeof header);
}

/* dvr_post_ipc: sends one packet to the daemon.
 *   post    the post-event function from "Load"
 *   own     the plug-in's own address word (the record's source)
 *   packet  the whole packet, header included; the core copies it during the
 *           call, so the buffer may be reused at once
 *   length  its bytes; a packet longer than 65,536 bytes goes out in pieces
 * Returns DVR_POST_OK when the packet was handed to the channel's thread (it
 * is sent even while the core stops); DVR_POST_REFUSED when there is no
 * daemon channel, the length is 0 or the core had no memory for the copy.
 * Thread: any, also inside OnIpcResult. */
static inline uint32_t dvr_post_ipc(DVR_UTIL_T(PostEventFn) post, uint64_t own, const void* packet, uint32_t length) {
  DVR_UTIL_T(EventParms) e;
  dvr_event_from(&e, DVR_KIND_IPC, 0, own);
  e.data = (void*)packet; /* only read by the core */
  e.dataLength = length;
  return (uint32_t)post(&e);
}

/* ---- Little-endian fields ----------------------------------------------------
 * For data formats a plug-in defines in little-endian byte order: any
 * alignment, the same bytes on every machine. dvr_put_le32/64 store `v` at
 * `at`; dvr_get_le32/64 return the value at `at`. Thread: any. */
static inline void dvr_put_le32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = (uint8_t)(v >> (8 * i));
}
static inline void dvr_put_le64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = (uint8_t)(v >> (8 * i));
}
static inline uint32_t dvr_get_le32(const uint8_t* at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}
static inline uint64_t dvr_get_le64(const uint8_t* at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}

#undef DVR_UTIL_T
#undef DVR_UTIL_PRINTF

#endif /* DVRCORE_PLUGIN_UTIL_H */
