/*
 * dvrcore plug-in SDK: the whole contract between the core process and a
 * plug-in.
 *
 * A plug-in is a shared object that includes this header and nothing else of
 * the core. The header compiles as C11 and as C++; every record is a plain,
 * fixed-layout, little-endian struct with 8-byte pointers, and the static
 * assertions below pin every size and offset that the binary interface fixes.
 *
 * Where to find what
 *   SDK version ............. DVR_SDK_VERSION, to test for the additions below
 *   Address words ........... who is who: source, destination, a plug-in's word
 *   Plug-in ids ............. the range for plug-ins written outside this project
 *   Event kinds, flags ...... what an event is
 *   Protection requests ..... DVR_KIND_CRYPTO
 *   EventParms .............. the record of every event
 *   Acceptance .............. which plug-ins a queued event reaches
 *   PostEventFn ............. the one function of the core; every result
 *   Keeping a block ......... a delivery's data beyond the call; the decref
 *   Searches ................ requests, results, pacing, cancel, the end; two traps
 *   Daemon packets .......... the channel to the parent daemon
 *   Log records ............. levels (DVR_LOG_*), thresholds, the log plug-in
 *   Lifecycle ............... the passes in order; what comes without what
 *   Threads ................. which thread calls what; what may block
 *   Entry points ............ one block per function, Load to IOCTL
 *   Helpers, typed views .... inline functions for C and C++
 *
 * Conventions
 *   Records. Every record that crosses the boundary begins with a u32 size and
 *   a u32 version. Records the core builds for a call are zero-filled before
 *   the named fields are set; the core owns them and they are valid only for
 *   the call; a kept data block (Keeping a block) is the one exception.
 *   In the entry point blocks, "Thread:" names the thread that calls it,
 *   "Blocking:" what waits while it runs, and "REQUIRES:" a rule the core
 *   relies on without checking it.
 *   "The list" is the core's list of loaded plug-ins, in the order given under
 *   Lifecycle; "a stop" is the stop request that ends dispatching (Lifecycle).
 */
#ifndef DVRCORE_PLUGIN_API_H
#define DVRCORE_PLUGIN_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define DVR_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define DVR_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---- SDK version --------------------------------------------------------------
 * DVR_SDK_VERSION goes up by one with every addition to this header; test it
 * with #if to use an addition and still build against an older SDK. No
 * record, entry point or earlier behaviour has changed since version 1: a
 * plug-in built against any version runs on a core that ships this one.
 *   1  the interface as first shipped
 *   2  DVR_LOG_* levels, the plug-in id range for outside plug-ins
 *      (DVR_PLUGIN_ID_EXTERNAL_*), the end of a search (DVR_FLAG_SEARCH_END) */
#define DVR_SDK_VERSION 2

/* ---- Address words ------------------------------------------------------
 * source, destination and a plug-in's own address word (PluginDesc.address).
 * Exactly 0x80000000 is the core (or, as a plug-in's own word, a plug-in
 * without an id); any other value names the plug-in whose id is in bits
 * 16..23. Other bits are kept and forwarded but never compared: two words
 * match when both are exactly the core, or neither is and their bits 16..23
 * are equal (dvr_addresses_match).
 *
 * Two cases differ in several rules below. "A plug-in without an id" has the
 * word exactly 0x80000000: it matches the core, so whatever the core posts
 * counts as its own, and it shares log id 0 with the core. "A plug-in with id
 * 0" has a word whose bits 16..23 are 0 without being exactly 0x80000000 (for
 * instance 0): such a word as the source of a post with a destination is
 * what marks a search request.
 *
 * The core does not know which plug-in calls PostEventFn: it believes
 * `source`. Put your own address word in the source of everything you post
 * except a search request (see Searches). */
#define DVR_ADDRESS_CORE 0x80000000ull
#define DVR_ADDRESS_ID_MASK 0x00FF0000ull
#define DVR_ADDRESS_ID_SHIFT 16

/* ---- Plug-in ids -------------------------------------------------------------
 * Ids are not handed out by the core: two plug-ins that pick the same id
 * clash, and the second to load is dropped (Lifecycle). The ids from
 * DVR_PLUGIN_ID_EXTERNAL_FIRST to DVR_PLUGIN_ID_EXTERNAL_LAST are kept for
 * plug-ins written outside this project; no plug-in of the project (the log
 * plug-in, the examples, the test and benchmark plug-ins) uses one of them,
 * now or later. Pick one per plug-in and write it into its address word with
 * DVR_ADDRESS_OF_ID. The ids below the range belong to the project, and three
 * of them mean something to the core: 5 is the log plug-in's, 6 is listed
 * first and 8 is closed and unloaded first. Id 0xFF is kept back. */
#define DVR_PLUGIN_ID_EXTERNAL_FIRST 0x80u
#define DVR_PLUGIN_ID_EXTERNAL_LAST 0xFEu
/* The address word of plug-in id `id` (0..255), no other bits set. */
#define DVR_ADDRESS_OF_ID(id) ((unsigned long long)(id) << DVR_ADDRESS_ID_SHIFT)

DVR_STATIC_ASSERT(DVR_PLUGIN_ID_EXTERNAL_FIRST <= DVR_PLUGIN_ID_EXTERNAL_LAST &&
                      DVR_PLUGIN_ID_EXTERNAL_LAST < 0xFFu,
                  "the outside range lies within the 8-bit id, below the reserved 0xFF");
DVR_STATIC_ASSERT(DVR_PLUGIN_ID_EXTERNAL_FIRST > 8u, "the ids the core gives a meaning are the project's");
DVR_STATIC_ASSERT((DVR_ADDRESS_OF_ID(DVR_PLUGIN_ID_EXTERNAL_LAST) & ~DVR_ADDRESS_ID_MASK) == 0,
                  "an id fills bits 16..23 alone");

/* ---- Event kinds ---------------------------------------------------------
 * The kind is compared on its low 32 bits with DVR_KIND_VARIANT cleared.
 * A few tests compare the whole word (an exact 0x100 is a config event for the
 * IOCTL fallback; exact 0x1 and 0x2 for media, see Acceptance); any extra bit
 * makes those fail. The four kinds marked "consumed" are handled inside
 * PostEventFn and never reach a plug-in as posted (the one cancel event a
 * plug-in receives is the core's end of a search it asked for, see Searches);
 * an event of a kind without a name reaches nobody unless it is stored (see
 * Acceptance). */
#define DVR_KIND_UNSPECIFIED 0x0ull
#define DVR_KIND_VIDEO 0x1ull
#define DVR_KIND_AUDIO 0x2ull
#define DVR_KIND_ALARM 0x4ull
#define DVR_KIND_PTZ 0x8ull
#define DVR_KIND_SERIAL 0x10ull
#define DVR_KIND_WATCHDOG 0x20ull
#define DVR_KIND_LOG 0x40ull
#define DVR_KIND_CONFIG 0x100ull
#define DVR_KIND_DECREF 0x200ull   /* consumed by the core: release a kept block */
#define DVR_KIND_POS 0x400ull
#define DVR_KIND_CANCEL 0x1000ull  /* consumed by the core: cancel a search, or ask */
#define DVR_KIND_IPC 0x2000ull     /* consumed by the core: send a packet to the daemon */
#define DVR_KIND_VARIANT 0x4000ull /* variant bit, ignored by names and kind tests */
#define DVR_KIND_CRYPTO 0x8000ull  /* consumed by the core synchronously */
#define DVR_KIND_ANALYTIC 0x10000ull

/* ---- Event flags --------------------------------------------------------- */
#define DVR_FLAG_QUERY 0x1ull         /* log or cancel: ask the core, do nothing else */
#define DVR_FLAG_TEXT_PAYLOAD 0x2ull  /* data is plain text; only such log records become console lines */
#define DVR_FLAG_XML_PAYLOAD 0x10ull  /* data is an XML document; required of a configuration delta */
#define DVR_FLAG_LIVE 0x1000000ull    /* produced now; live media may be dropped, live log records are filtered */
#define DVR_FLAG_STORED 0x4000000ull  /* read back from storage (search results): routed by destination alone */
/* On a search request: send me the end of this search. On a stored cancel
 * event from the core: this is that end (see Searches, The end). */
#define DVR_FLAG_SEARCH_END 0x8000000ull

DVR_STATIC_ASSERT((DVR_FLAG_SEARCH_END & (DVR_FLAG_QUERY | DVR_FLAG_TEXT_PAYLOAD | DVR_FLAG_XML_PAYLOAD |
                                          DVR_FLAG_LIVE | DVR_FLAG_STORED | 0x2000000ull | 0xFFFFFFull)) == 0,
                  "the end flag shares no bit with another flag, the receive bit or a protection operation");

/* ---- Protection requests (kind DVR_KIND_CRYPTO) ---------------------------
 * Posted like any event, but the core performs it at once on the posting thread
 * and rewrites the caller's buffer and record in place; nothing is queued.
 * Answered the same before and after a stop.
 *   data        the buffer: read as input, overwritten with the result
 *   dataLength  the buffer's capacity in bytes
 *   param       the number of valid bytes in the buffer; updated on success
 *   flags       low 24 bits name the operation; on success the whole word
 *               becomes the other operation (protected <-> plain)
 * The result is a signed 32-bit value in the low half of PostEventFn's answer
 * (the upper half stays 0 for a negative value too: read it as
 * (int32_t)(uint32_t)answer).
 * A blob opens only on a core with the same machine identity. It carries no
 * integrity check: a damaged or foreign blob unprotects to garbage, not to an
 * error. Plain data is expected to be free of zero bytes (text): unprotecting
 * ends the result at its first zero byte. The buffer must not be touched by
 * any other thread until the call returns. */
#define DVR_CRYPTO_PROTECT 0x2ull     /* the buffer holds plain data: protect it */
#define DVR_CRYPTO_UNPROTECT 0x400ull /* the buffer holds a blob: unprotect it */
#define DVR_CRYPTO_OP_MASK 0xFFFFFFull

#define DVR_CRYPTO_OK 0               /* done; positive n: protect needs a capacity of n, nothing changed */
#define DVR_CRYPTO_BAD_OPERATION (-1) /* the flags name neither operation */
#define DVR_CRYPTO_BAD_LENGTH (-2)    /* capacity 0, data length above capacity, or unprotect of 0 bytes */
#define DVR_CRYPTO_NO_MEMORY (-12)    /* the core could not allocate its working buffer */
#define DVR_CRYPTO_NO_DATA (-13)      /* unprotect produced no data */
#define DVR_CRYPTO_NOT_A_BLOB (-22)   /* unprotect: the length is not a multiple of 16 */
#define DVR_CRYPTO_FAILED (-23)       /* the cipher library failed */

/* streamFlags bit: the frame or block is meant for an output of its source;
 * only with it does video or audio of kind word exactly 0x1 or 0x2 come back
 * to the plug-in that posted it (see Acceptance). */
#define DVR_STREAM_OUTPUT 0x20u

#define DVR_EVENT_SIZE 224u
#define DVR_EVENT_VERSION 1u
#define DVR_EVENT_INFO_SIZE 168u
#define DVR_EVENT_INFO_VERSION 1u

#ifdef __cplusplus
namespace tl {
namespace core {
#endif

/* The record of every event. Plain value: copied bytewise, owns nothing. The
 * core forwards every field as posted, except that a queued event's data
 * points at the core's copy, and data is NULL exactly when dataLength is 0.
 * The core does not check size, version, infoSize or infoVersion; set them
 * (the typed views do), receivers may. */
typedef struct EventParms {
  uint32_t size;        /* 224 */
  uint32_t version;     /* 1 */
  uint32_t dataLength;  /* bytes at data; 0 = no data block */
  uint32_t reserved;
  void* data;           /* first byte of the data block, or null */
  uint64_t source;      /* address word of the producer */
  uint64_t destination; /* 0, except a search's requester and identity (low 32 bits): see Searches */
  uint64_t kind;
  uint64_t flags;
  uint32_t infoSize;    /* 168 */
  uint32_t infoVersion; /* 1 */
  uint64_t param;       /* log: level (low 32 bits, signed); config/analytic: deliver to own source too */
  uint64_t timeSeconds; /* media time, set by the producer */
  uint16_t timeMillis;
  uint8_t frameFlags;   /* bits 0..1: frame type, 1 = key frame */
  uint8_t streamFlags;  /* DVR_STREAM_OUTPUT */
  uint8_t details[140]; /* kind-specific, agreed between plug-ins; the core copies it */
} EventParms;

DVR_STATIC_ASSERT(sizeof(EventParms) == 224, "EventParms is 224 bytes");
DVR_STATIC_ASSERT(offsetof(EventParms, dataLength) == 8, "EventParms.dataLength");
DVR_STATIC_ASSERT(offsetof(EventParms, reserved) == 12, "EventParms.reserved");
DVR_STATIC_ASSERT(offsetof(EventParms, data) == 16, "EventParms.data");
DVR_STATIC_ASSERT(offsetof(EventParms, source) == 24, "EventParms.source");
DVR_STATIC_ASSERT(offsetof(EventParms, destination) == 32, "EventParms.destination");
DVR_STATIC_ASSERT(offsetof(EventParms, kind) == 40, "EventParms.kind");
DVR_STATIC_ASSERT(offsetof(EventParms, flags) == 48, "EventParms.flags");
DVR_STATIC_ASSERT(offsetof(EventParms, infoSize) == 56, "EventParms.infoSize");
DVR_STATIC_ASSERT(offsetof(EventParms, infoVersion) == 60, "EventParms.infoVersion");
DVR_STATIC_ASSERT(offsetof(EventParms, param) == 64, "EventParms.param");
DVR_STATIC_ASSERT(offsetof(EventParms, timeSeconds) == 72, "EventParms.timeSeconds");
DVR_STATIC_ASSERT(offsetof(EventParms, timeMillis) == 80, "EventParms.timeMillis");
DVR_STATIC_ASSERT(offsetof(EventParms, frameFlags) == 82, "EventParms.frameFlags");
DVR_STATIC_ASSERT(offsetof(EventParms, streamFlags) == 83, "EventParms.streamFlags");
DVR_STATIC_ASSERT(offsetof(EventParms, details) == 84, "EventParms.details");

/* ---- Records of the plug-in interface ------------------------------------
 * Input records are read-only for the plug-in; the core owns them and they are
 * valid only for the call. */

/* ---- Acceptance: which plug-ins a queued event reaches --------------------
 * The dispatcher takes queued events one at a time, in the order they were
 * queued, and offers each to every plug-in of the list in list order. A
 * plug-in receives it when the first row that fits says so:
 *
 *   event                               delivered to the plug-in when
 *   ----------------------------------  -----------------------------------------
 *   DVR_FLAG_STORED set, any kind       destination matches its address word;
 *                                       nothing else counts (no bit, no kind)
 *   video, kind word exactly 0x1        own: streamFlags has DVR_STREAM_OUTPUT
 *                                       (no bit needed); else R(videoWord)
 *   audio, kind word exactly 0x2        own: streamFlags has DVR_STREAM_OUTPUT
 *                                       (no bit needed); else R(audioWord)
 *   video or audio with any other bit   never to a plug-in with id 0; else
 *   (DVR_KIND_VARIANT, bits 32..63)     R(videoWord / audioWord), own included
 *   alarm, ptz, serial, pos             R(alarmWord / ptzWord / serialWord /
 *                                       posWord), own included
 *   watchdog                            own only; no bit selects it
 *   log                                 not own, and R(logWord)
 *   config                              not own, or own with param != 0; no bit
 *                                       needed: every plug-in gets the others'
 *   analytic                            own: param != 0; else R(analyticWord)
 *   any other kind (0, unnamed values)  nobody
 *
 *   "own": the event's source matches the plug-in's address word (see Address
 *   words); R(word): DVR_RECEIVE_BIT is set in that word of its PluginDesc.
 *   The kind column reads the kind as the core does: low 32 bits, variant bit
 *   cleared (a variant alarm is an alarm); only the media rows look further.
 *
 * Consequences worth knowing:
 *   - DVR_RECEIVE_BIT is the only bit acceptance reads. DVR_STORED_PROVIDER_BIT
 *     selects nothing here: it matters only for searches (see Searches), and
 *     there in whichever kind word it is set. There is no word for watchdog
 *     and config events; closeOrder is not a kind word.
 *   - A plug-in without an id counts the core's events as its own: it never
 *     receives the core's log records nor the core's status document (a config
 *     event with param 0), though it does receive the core's alarms.
 *   - A stored event with destination 0 reaches every plug-in with id 0.
 *   - How it is delivered: "OnEvent"; without it, a config event whose kind
 *     word is exactly 0x100 goes to "IOCTL" code 2 (or nowhere), any other
 *     event to "Write" when the plug-in set writeDelivery (or nowhere).
 *     "OnEvent" and "Write" are looked up when the plug-in is opened, so a
 *     plug-in lacking "Open" or "Close" gets only the IOCTL code 2 deliveries.
 *     Acceptance does not ask whether "Open" succeeded.
 *   - Besides delivering, the core reads config events whose source is not
 *     exactly DVR_ADDRESS_CORE for log level changes (see Log records). */

/* Kind-word bits of a PluginDesc. */
#define DVR_RECEIVE_BIT 0x2000000ull         /* deliver events of this kind (see Acceptance) */
#define DVR_STORED_PROVIDER_BIT 0x4000000ull /* with "Read" and wantsReader: answers searches (any kind) */

/* IOCTL codes (see "IOCTL" under Entry points). */
#define DVR_IOCTL_WORKER_THREAD 1u /* the body of the lent worker thread */
#define DVR_IOCTL_CONFIG_EVENT 2u  /* a config event when "OnEvent" is absent; result: keep the block */
#define DVR_IOCTL_IPC_RESULT 4u    /* a daemon packet when "OnIpcResult" is absent */

/* ---- PostEventFn -----------------------------------------------------------
 * Function: PostEventFn (LoadParms.postEvent)
 *
 * The one function of the core a plug-in calls: every service of the core is
 * reached through it by the event's kind. Handed to "Load"; it may be called
 * from the start of "Load" until "Unload" returns.
 *
 * Thread safety: safe from any thread, several at once, and from inside every
 * entry point; the core holds none of its locks while plug-in code runs.
 *
 * Blocking: returns at once, except that
 *   - a search result with data first waits for its turn (see Searches);
 *   - a protection request does its work on the calling thread;
 *   - after a stop, a passing live log record runs the log plug-in's
 *     "OnEvent" on the calling thread (see Log records);
 *   - queueing takes the queue's lock, which the core also holds while it
 *     writes its status file.
 *
 * Parameters:
 *   event  the record to post. Read during the call only: the core copies the
 *          record and the dataLength bytes at data (or sends them, for a
 *          packet), so both may be reused as soon as the call returns. The core
 *          writes into it in two cases: when data is NULL it sets dataLength to
 *          0; a protection request rewrites data, param and flags.
 *          REQUIRES: dataLength readable bytes at data.
 *
 * Return value: the core's 32-bit answer, zero-extended to 64 bits. By kind
 * (low 32 bits, variant bit cleared), in the order the core checks:
 *   any kind          1  event is NULL, or no core takes posts: before the core
 *                        is up, and from the core's destruction on
 *   DVR_KIND_CANCEL   0 the identity is marked cancelled; with DVR_FLAG_QUERY
 *                     1 = the identity is cancelled, 0 = it is not (Searches)
 *   DVR_KIND_IPC      0 accepted for sending (not: delivered); 1 no channel to
 *                     the daemon, dataLength 0, or no memory (Daemon packets)
 *   DVR_KIND_CRYPTO   a DVR_CRYPTO_* result (Protection requests)
 *   DVR_KIND_DECREF   0 always: a decref the core cannot honour is only logged
 *                     (Keeping a block)
 *   DVR_KIND_LOG      with DVR_FLAG_QUERY: the threshold of the source's log
 *                     id, nothing else. Live, with a level below that threshold
 *                     or without data: 0, nothing else (1 after a stop). A
 *                     passing live record goes on as below (Log records).
 *   Cancel, packet, protection, decref and log query are answered the same
 *   before and after a stop.
 *   Every other kind, stored log records and passing live log records:
 *     1  a stop was requested: nothing new is queued (a passing live log
 *        record has been written and handed to the log plug-in even so)
 *     0  taken as a search request: a source with id 0 and a non-zero low
 *        half of destination, whatever the kind (Searches, trap 2)
 *     5  live video or audio (kind word exactly 0x1 or 0x2, DVR_FLAG_LIVE)
 *        dropped because memory is short; the variant kinds never are
 *     1  no memory for the copy of the data
 *     1  refused as a search result: a source with an id (or exactly
 *        DVR_ADDRESS_CORE) and a non-zero low half of destination, not
 *        admitted from a search call (Searches, trap 1)
 *     1  no memory to queue the record
 *     0  queued: it reaches every plug-in that accepts it (Acceptance), after
 *        every event queued before it */
typedef uint64_t (*PostEventFn)(struct EventParms* event);

/* ---- Keeping a block -----------------------------------------------------
 * The data of a queued event is one block of the core's, shared by every
 * plug-in the event is delivered to: each receives its own copy of the record
 * but the same data pointer. The block is read-only: a receiver that writes
 * into it changes what later receivers and every keeper read.
 *
 * A delivery keeps the block beyond the call when "OnEvent" returns a value
 * whose low 8 bits are not all 0, or "Write" / "IOCTL" code 2 set
 * result->result to non-zero. The block then stays valid and unchanged until
 * the keeper gives its reference back with exactly one decref: a post of
 *   kind    DVR_KIND_DECREF
 *   data    the data pointer exactly as delivered
 *   source  the keeper's own address word: the reference is counted against
 *           the plug-in that source names (its id, or no id when source is
 *           exactly DVR_ADDRESS_CORE)
 * from any thread, at any time until "Unload" returns, after a stop and in
 * "Close" too. No other field is read. The post answers 0 whether or not the
 * decref is honoured. It is not honoured, and changes nothing but a log line at
 * level 50 ("decref from xx ignored"), when data is not the start of a live
 * block or the plug-in source names holds no reference to it: it never kept
 * it, already gave it back, or the source is anyone's but the keeper's. The
 * keeper's reference then stays and the block is never freed; at exit the
 * core reports the leak at log level 0 ("Plugin xx:name unloaded holding N
 * event reference(s)"). A decref of NULL does nothing.
 *
 * A decref posted before the delivery call returns (from inside the call or
 * from another thread) counts for that delivery: if the call then keeps the
 * block the reference is given back at once; if it does not, the decref is
 * dropped.
 *
 * Give every kept block back by the time "Unload" returns; the examples do it
 * in "Close". Keeping a search result holds up its provider's next one
 * (Searches). An event without data (NULL, dataLength 0) has nothing to keep.
 * The log plug-in's deliveries after a stop carry the poster's own bytes, not
 * a block: their result is ignored (Log records). */

/* ---- Searches ----------------------------------------------------------------
 * A requester asks every search provider at once; each provider answers on a
 * thread the core starts for that request alone, and the results come back to
 * the requester as stored events.
 *
 * Providers. A plug-in of the list answers searches when it exports
 * "OnSearch", or, without it, exports "Read", set wantsReader and set
 * DVR_STORED_PROVIDER_BIT in any of its video, audio, alarm, log, pos or
 * analytic words. The bit is not matched against the request's kind: a
 * provider gets every request, of every kind, its own included. "OnSearch"
 * and "Read" are looked up just before "Open" is called (a plug-in lacking
 * "Open" or "Close" answers none), so requests can arrive from then until the
 * stop.
 *
 * Request. Post an event with
 *   source       a word with id 0 (bits 16..23 zero, not exactly
 *                DVR_ADDRESS_CORE); 0 will do. This, not the kind, makes it a
 *                request.
 *   destination  the requester's own id in bits 16..23, since results are
 *                routed by it, and a search identity: the whole low 32 bits,
 *                non-zero, id bits included (a requester without an id has
 *                the one identity 0x80000000).
 *   data         the question, in a form agreed with the providers; the core
 *                copies it and does not read it.
 *   kind, flags  passed on unchanged. Use the kind searched for; a live log
 *                record is filtered as a log record first.
 * The post answers 0 once the request is taken: the core copies record and
 * data once and calls each provider on a new thread ("OnSearch", or "Read" with
 * the request). It answers 0 too when nothing starts: a request without data
 * (NULL or dataLength 0) is taken and nothing happens; a request posted on a
 * search thread starts nothing either (a search does not start searches),
 * though like every request with data it lifts a cancel of its identity; and
 * nothing starts when no provider is listed, or when the copy or a thread
 * cannot be made (both logged). After a stop it answers 1.
 *
 * Results. A provider answers from inside its search call, on the thread the
 * core called it on, while the call runs. Each result is a post with
 *   flags        DVR_FLAG_STORED: routed by destination alone (Acceptance)
 *   destination  the request's destination word, unchanged
 *   source       the provider's own address word: with an id, or exactly
 *                DVR_ADDRESS_CORE (with id 0 it is taken as a request)
 *   data, kind   the result, in the form agreed with the requester.
 * It reaches the requester ("OnEvent") in posting order, interleaved with
 * other providers' results. The core marks neither the first nor the last
 * result: each provider may agree an end marker with the requester (the
 * example recorder ends with a result without data), and the requester may
 * ask the core for the end of the whole search (The end, below). The post
 * answers 0 when queued and 1 when refused: posted on any other thread (one
 * of the plug-in's own, the dispatcher, the I/O thread, or the search thread
 * after the call returned), the identity is cancelled, a stop was requested,
 * or no memory. The core checks that the caller is a search thread, not which
 * request it serves.
 *
 * Pacing. A result with data waits inside the post until the previous result
 * with data posted on the same thread has been released by all its holders:
 * delivered and, by every plug-in that kept it, decref'd. A result without data
 * never waits. A stop ends the wait, and the result is refused with 1. So a
 * requester that keeps results slows its providers down, and must not make
 * "OnEvent" wait for a provider: the provider may be waiting for that very
 * delivery to end.
 *
 * Cancel. Post DVR_KIND_CANCEL with destination = the identity, from any
 * source; it answers 0. From then on every result with that identity is
 * refused with 1; results already queued are still delivered, and a result
 * already waiting for its turn (Pacing) is still admitted. The provider's call
 * is not interrupted: it learns of the cancel from a refused result or by
 * asking: DVR_KIND_CANCEL with DVR_FLAG_QUERY and the same destination answers
 * 1 while the identity is cancelled, else 0, and changes nothing. The mark
 * stays until a new request with that identity and data is posted. Cancel and
 * query are answered after a stop too.
 *
 * The end. A requester does not know how many providers answer, so it cannot
 * count their end markers. It may instead set DVR_FLAG_SEARCH_END in the
 * flags of its request: the core then queues one event more for it, once
 * every provider's search call for that request has returned, and so after
 * every result those calls posted. Exactly one per request taken with the
 * flag, also when nothing starts (no provider, no data, a request posted on a
 * search thread) or the search was cancelled; none once a stop was requested
 * ("Close" then ends the search anyway). The providers' copy of the request
 * does not carry the flag. The end event:
 *   kind         DVR_KIND_CANCEL (a kind no result can have: the core
 *                consumes every cancel that is posted)
 *   flags        DVR_FLAG_STORED | DVR_FLAG_SEARCH_END
 *   source       DVR_ADDRESS_CORE
 *   destination  the request's destination word, unchanged
 *   param        the number of providers whose search call ran
 *   data         none (NULL, dataLength 0); every other field 0
 * Being stored, it is routed by destination alone, like the results: to the
 * requester and nobody else ("OnEvent", or "Write" as for any event).
 * dvr_is_search_end tells it from a result. The bit means nothing on other
 * events and requests without it work as they always did.
 *
 * Ending. "OnSearch" may run as long as it likes, but "Close" is the sign to
 * return: the core waits for every search call to end before the unload pass
 * (and before unloading a plug-in with id 8, for its own calls).
 *
 * Two traps:
 *   1. Any post of a queued kind whose source has an id (or is exactly
 *      DVR_ADDRESS_CORE) and whose destination has a non-zero low half is
 *      checked as a search result: refused with 1 unless posted from a search
 *      call (and then paced and counted as a result, stored flag or not). A
 *      live log record has been written to the console by then. Leave
 *      destination 0 on everything that is not a search result.
 *   2. Any post of a queued kind whose source has id 0 (0, for instance) and
 *      whose destination has a non-zero low half is taken as a search
 *      request, whatever its kind and flags: answered 0, delivered to no one,
 *      and, when it has data, handed to every search provider. The typed
 *      views (C++) zero the whole record, so their source is 0 until you set
 *      it: set source before posting a result. */

/* ---- Daemon packets -----------------------------------------------------------
 * The core talks to its parent daemon over a sequenced-packet socket. Every
 * packet, both ways, begins with a 16-byte header of four u32 in host byte
 * order:
 *   offset 0   length   the whole packet, header included; 16 to 65,536 from
 *                       the daemon
 *   offset 4   address  bits 20..27: the id of the plug-in the packet is for
 *                       (bits 16..23 of its address word, shifted left by 4)
 *   offset 8   type     7 (identity) and 8 (stop) are the core's; any other
 *                       type is a plug-in's
 *   offset 12  word     the daemon's and the plug-ins' affair; never read
 * Receiving. A packet of any other type goes to the first listed plug-in whose
 * id equals its address bits 20..27: "OnIpcResult", else "IOCTL" code 4, on
 * the I/O thread, one packet at a time in arrival order. A plug-in without an
 * id receives none. A packet no listed plug-in takes is dropped: one for an
 * unknown id, one that arrives before the plug-in is listed (its "Load"
 * returned and its id did not clash) or once its "Unload" has begun. Packets
 * keep coming after "Close".
 * Sending. Post DVR_KIND_IPC with data = the whole packet, header included,
 * and dataLength = its length. The core copies the bytes during the call and
 * sends them unchanged: it does not read the header, so set length (the daemon
 * frames by it) and your id in address bits 20..27 if answers are to come
 * back. A packet longer than 65,536 bytes goes out as several messages of at
 * most 65,536 bytes. Packets go out in the order their posts were accepted.
 * The answer 0 means accepted: a send that fails later drops the packet
 * without a word. 1 means no channel (the core was started without one, or the
 * daemon closed it), dataLength 0, or no memory for the copy. Packets are
 * accepted after a stop too; those accepted by the end of the unload pass are
 * written before the core exits (it waits up to 3 s for a daemon that does not
 * read). */

/* ---- Log records ----------------------------------------------------------------
 * Post DVR_KIND_LOG with DVR_FLAG_LIVE, source = your address word, param =
 * the level (low 32 bits, signed; higher is more severe; a kind word with the
 * variant bit or any other extra bit counts as level 0) and data = the text.
 * The core's own lines use the five DVR_LOG_* levels below; the line's colour
 * follows the band of 25 a level falls in.
 * A record passes when its level is at or above the threshold of the source's
 * log id (the id of source: 0 for the core, and so for a plug-in with id 0 or
 * without an id): 25 unless configured. A record that does not pass, or has no data, is dropped:
 * the post answers 0 (1 after a stop). A passing record with
 * DVR_FLAG_TEXT_PAYLOAD is written as a console line (trailing NUL, CR and LF
 * dropped; unless the daemon put the core in the background), a level above 99
 * also to the system log; then it is queued for every plug-in whose logWord
 * has DVR_RECEIVE_BIT, never for its source (Acceptance). DVR_FLAG_QUERY asks
 * for the threshold of the source's log id and does nothing else. A log record
 * without DVR_FLAG_LIVE is stored data: no filter, no line.
 *
 * Thresholds come from "core.xml" at start and change with configuration
 * deltas: a config event, kind word exactly 0x100 with DVR_FLAG_XML_PAYLOAD,
 * from a source that is not exactly DVR_ADDRESS_CORE (a delta from a plug-in
 * without an id is taken for the core's own status and ignored), whose data is
 * the compact document
 *   <?xml?><qDVR Delta="1"><Modules><Module><Plugin ID="n" LogLevel="l"/>
 *   </Module></Modules></qDVR>            (one line, no blanks between tags)
 * where n is an address word as a signed 32-bit decimal (-2147483648 for the
 * core; ids 0 and 1 are ignored) and l a level, clamped to -1..100 (-1: back
 * to 25). A change makes the core publish its status document again: a config
 * event from DVR_ADDRESS_CORE with param 0. The delta is delivered like any
 * config event.
 *
 * The log plug-in is "plugins/LogPI.so" beside the core. Until a stop it
 * takes log records through the dispatcher like any subscriber (its logWord
 * needs DVR_RECEIVE_BIT). From the stop on, a passing live log record is not
 * queued: the core writes its line and hands the record to the log plug-in at
 * once, on the posting thread ("OnEvent", else "Write"), whatever its logWord
 * and whoever posted it, with data pointing at the poster's own bytes; the
 * call's result is ignored and the post answers 1. A record the log plug-in posts from inside such a call
 * is written but not handed back to it. The log plug-in's "OnEvent" can so
 * run on several threads at once: logging threads, and the dispatcher still
 * delivering the records queued before the stop. Once the log plug-in is
 * closed, records reach the console only. */

#define DVR_LOG_DEBUG 0      /* diagnostics, shown only with the threshold lowered to 0 */
#define DVR_LOG_INFO 25      /* the normal course of things; the threshold unless configured */
#define DVR_LOG_WARNING 50   /* a fault the core or plug-in carries on after */
#define DVR_LOG_ERROR 75     /* a part that does not work: a plug-in that failed to load */
#define DVR_LOG_CRITICAL 100 /* the whole does not work; above 99 also copied to the system log */

DVR_STATIC_ASSERT(DVR_LOG_DEBUG < DVR_LOG_INFO && DVR_LOG_INFO < DVR_LOG_WARNING &&
                      DVR_LOG_WARNING < DVR_LOG_ERROR && DVR_LOG_ERROR < DVR_LOG_CRITICAL,
                  "log levels rise with severity");

/* "Load" input. */
typedef struct LoadParms {
  uint32_t size;    /* 40 */
  uint32_t version; /* 4 */
  uint64_t reserved;
  PostEventFn postEvent;   /* valid from "Load" until "Unload" returns */
  const char* machineId;   /* NUL-terminated; valid for the "Load" call only: copy it */
  uint32_t machineIdLength; /* bytes before the NUL */
  uint32_t padding;        /* reserved: do not read */
} LoadParms;

/* "Load" output: the plug-in describes itself. Pre-zeroed by the core, size
 * and version set; read by the core after "Load" returns and for the
 * plug-in's whole life, so it must be complete when "Load" returns. */
typedef struct PluginDesc {
  uint32_t size;    /* 112 */
  uint32_t version; /* 3 */
  uint64_t address; /* pluginId in bits 16..23; DVR_ADDRESS_CORE = no id */
  uint64_t videoWord;    /* kind words: DVR_RECEIVE_BIT, DVR_STORED_PROVIDER_BIT */
  uint64_t audioWord;
  uint64_t alarmWord;
  uint64_t ptzWord;
  uint64_t serialWord;
  uint64_t closeOrder; /* larger keys are closed and unloaded earlier */
  uint64_t logWord;
  uint64_t reserved72;
  uint64_t posWord;
  uint64_t analyticWord;
  uint8_t wantsWorkerThread; /* lend a thread for one "IOCTL" code 1 call */
  uint8_t reserved97;
  uint8_t wantsReader;       /* lend a thread for one "Read" call; allows "Read" for searches */
  uint8_t writeDelivery;     /* deliver events to "Write" when "OnEvent" is absent */
  uint8_t reserved100[12];
} PluginDesc;

typedef struct OpenParms {
  uint32_t size;    /* 24 */
  uint32_t version; /* 1 */
  uint8_t reserved[16];
} OpenParms;

typedef struct OpenResult {
  uint32_t size;    /* 16 */
  uint32_t version; /* 1 */
  uint64_t reserved;
} OpenResult;

typedef struct CloseParms {
  uint32_t size;    /* 12 */
  uint32_t version; /* 1 */
  uint32_t reserved;
} CloseParms;

typedef struct CloseResult {
  uint32_t size;    /* 12 */
  uint32_t version; /* 1 */
  uint32_t reserved;
} CloseResult;

typedef struct UnloadParms {
  uint32_t size;    /* 8 */
  uint32_t version; /* 1 */
} UnloadParms;

typedef struct UnloadResult {
  uint32_t size;    /* 12 */
  uint32_t version; /* 1 */
  uint32_t reserved;
} UnloadResult;

typedef struct IoctlParms {
  uint32_t size;    /* 40 */
  uint32_t version; /* 1 */
  uint32_t code;    /* DVR_IOCTL_* */
  uint32_t reserved12;
  uint64_t reserved16;
  uint32_t dataLength;
  uint32_t reserved28;
  void* data;       /* the event's data block (code 2) or the packet (code 4); null for code 1 */
} IoctlParms;

typedef struct IoctlResult {
  uint32_t size;    /* 28 */
  uint32_t version; /* 1 */
  uint32_t code;    /* set by the core to the call's code */
  uint32_t reserved12;
  uint32_t result;  /* code 2: non-zero = the plug-in keeps the data block; not read for codes 1 and 4 */
  uint32_t reserved20;
  uint32_t reserved24;
} IoctlResult;

/* The event record re-based behind one extra word, for "Write". */
typedef struct WriteParms {
  uint32_t size;    /* 232 */
  uint32_t version; /* 1 */
  uint64_t reserved;
  uint32_t dataLength;
  uint32_t zero;
  uint8_t event[208]; /* bytes 16..223 of the EventParms: data, source, destination, kind, flags, ... */
} WriteParms;

typedef struct WriteResult {
  uint32_t size;    /* 32 */
  uint32_t version; /* 1 */
  uint64_t reserved8;
  uint64_t reserved16;
  uint32_t reserved24;
  uint32_t result;  /* non-zero = the plug-in keeps the data block */
} WriteResult;

typedef struct ReadParms {
  uint32_t size;    /* 40 */
  uint32_t version; /* 1 */
  uint32_t zero;
  uint32_t mode;          /* always 1 */
  uint32_t requestLength; /* 0 in the reader thread's call */
  uint32_t zero20;
  void* requestData;      /* the search request's data; null in the reader thread's call */
  uint64_t requester;     /* the request's destination word; 0 in the reader thread's call */
} ReadParms;

DVR_STATIC_ASSERT(sizeof(LoadParms) == 40, "LoadParms is 40 bytes");
DVR_STATIC_ASSERT(offsetof(LoadParms, postEvent) == 16, "LoadParms.postEvent");
DVR_STATIC_ASSERT(offsetof(LoadParms, machineId) == 24, "LoadParms.machineId");
DVR_STATIC_ASSERT(offsetof(LoadParms, machineIdLength) == 32, "LoadParms.machineIdLength");
DVR_STATIC_ASSERT(sizeof(PluginDesc) == 112, "PluginDesc is 112 bytes");
DVR_STATIC_ASSERT(offsetof(PluginDesc, address) == 8, "PluginDesc.address");
DVR_STATIC_ASSERT(offsetof(PluginDesc, videoWord) == 16, "PluginDesc.videoWord");
DVR_STATIC_ASSERT(offsetof(PluginDesc, audioWord) == 24, "PluginDesc.audioWord");
DVR_STATIC_ASSERT(offsetof(PluginDesc, alarmWord) == 32, "PluginDesc.alarmWord");
DVR_STATIC_ASSERT(offsetof(PluginDesc, ptzWord) == 40, "PluginDesc.ptzWord");
DVR_STATIC_ASSERT(offsetof(PluginDesc, serialWord) == 48, "PluginDesc.serialWord");
DVR_STATIC_ASSERT(offsetof(PluginDesc, closeOrder) == 56, "PluginDesc.closeOrder");
DVR_STATIC_ASSERT(offsetof(PluginDesc, logWord) == 64, "PluginDesc.logWord");
DVR_STATIC_ASSERT(offsetof(PluginDesc, posWord) == 80, "PluginDesc.posWord");
DVR_STATIC_ASSERT(offsetof(PluginDesc, analyticWord) == 88, "PluginDesc.analyticWord");
DVR_STATIC_ASSERT(offsetof(PluginDesc, wantsWorkerThread) == 96, "PluginDesc.wantsWorkerThread");
DVR_STATIC_ASSERT(offsetof(PluginDesc, wantsReader) == 98, "PluginDesc.wantsReader");
DVR_STATIC_ASSERT(offsetof(PluginDesc, writeDelivery) == 99, "PluginDesc.writeDelivery");
DVR_STATIC_ASSERT(sizeof(OpenParms) == 24 && sizeof(OpenResult) == 16, "Open records");
DVR_STATIC_ASSERT(sizeof(CloseParms) == 12 && sizeof(CloseResult) == 12, "Close records");
DVR_STATIC_ASSERT(sizeof(UnloadParms) == 8 && sizeof(UnloadResult) == 12, "Unload records");
DVR_STATIC_ASSERT(sizeof(IoctlParms) == 40, "IoctlParms is 40 bytes");
DVR_STATIC_ASSERT(offsetof(IoctlParms, code) == 8, "IoctlParms.code");
DVR_STATIC_ASSERT(offsetof(IoctlParms, dataLength) == 24, "IoctlParms.dataLength");
DVR_STATIC_ASSERT(offsetof(IoctlParms, data) == 32, "IoctlParms.data");
DVR_STATIC_ASSERT(sizeof(IoctlResult) == 28, "IoctlResult is 28 bytes");
DVR_STATIC_ASSERT(offsetof(IoctlResult, code) == 8, "IoctlResult.code");
DVR_STATIC_ASSERT(offsetof(IoctlResult, result) == 16, "IoctlResult.result");
DVR_STATIC_ASSERT(sizeof(WriteParms) == 232, "WriteParms is 232 bytes");
DVR_STATIC_ASSERT(offsetof(WriteParms, dataLength) == 16, "WriteParms.dataLength");
DVR_STATIC_ASSERT(offsetof(WriteParms, event) == 24, "WriteParms.event");
DVR_STATIC_ASSERT(sizeof(WriteResult) == 32, "WriteResult is 32 bytes");
DVR_STATIC_ASSERT(offsetof(WriteResult, result) == 28, "WriteResult.result");
DVR_STATIC_ASSERT(sizeof(ReadParms) == 40, "ReadParms is 40 bytes");
DVR_STATIC_ASSERT(offsetof(ReadParms, mode) == 12, "ReadParms.mode");
DVR_STATIC_ASSERT(offsetof(ReadParms, requestLength) == 16, "ReadParms.requestLength");
DVR_STATIC_ASSERT(offsetof(ReadParms, requestData) == 24, "ReadParms.requestData");
DVR_STATIC_ASSERT(offsetof(ReadParms, requester) == 32, "ReadParms.requester");

/* ---- Lifecycle -------------------------------------------------------------------
 * The main thread runs these steps in order; "the list" is built by them.
 *   1. Start. Before any other thread exists: the log plug-in
 *      ("plugins/LogPI.so"): "Load", then at once "Open".
 *   2. Load pass (the I/O thread now runs). Every "*.so" file in
 *      "protected-plugins/" and then "plugins/" beside the core (a name found
 *      in both is loaded once, from "protected-plugins/"; "LogPI.so" is
 *      skipped): paths containing "kDVRpi" first, then by file name ignoring
 *      case. For each: the library is opened (RTLD_NOW | RTLD_LOCAL); one that
 *      does not open or lacks "Load" or "Unload" is not loaded and nothing of it
 *      is called. Then "Load":
 *        - non-zero: refused; the library is closed at once. A failed "Load"
 *          never gets "Unload".
 *        - 0, but its address word matches a listed plug-in's (the same id, or
 *          both without an id): logged and dropped, "Unload" is called at once
 *          and the library closed. "Unload" without "Open".
 *        - 0: listed, at the front when its id is 6 (so it is opened first
 *          and offered every event first), else at the end; from then on it
 *          receives daemon packets.
 *      After the last "Load", each listed plug-in that set wantsWorkerThread
 *      and exports "IOCTL" is lent its worker thread ("IOCTL" code 1), which
 *      so starts before its "Open". The log plug-in is not in the list yet:
 *      it gets no worker thread, and its id is not checked for a clash, so
 *      no other plug-in should take it.
 *   3. Open pass, in list order: "OnEvent", "OnSearch", "Read" and "Write"
 *      are looked up, then "Open" is called; once it returns, the reader
 *      thread starts (wantsReader set and "Read" exported). A plug-in lacking
 *      "Open" or "Close" is not opened: it gets none of those four, and if it
 *      exports "Close" alone, "Close" is still called in the close pass. The
 *      result of "Open" is ignored: a plug-in whose "Open" failed stays listed
 *      and gets everything, "Close" included. After the pass the log plug-in
 *      joins the end of the list; a core whose real user is not root then
 *      narrows the main and I/O threads to CAP_NET_ADMIN and CAP_NET_RAW
 *      (threads created earlier, such as lent threads, keep what they had).
 *      The core queues its status document (a config event from
 *      DVR_ADDRESS_CORE).
 *   4. Dispatch, until a stop. Nothing is delivered before: events posted
 *      earlier (from "Load", "Open", a worker thread) wait in the queue and
 *      reach the plug-ins listed now.
 *      A stop is requested by SIGINT, SIGTERM or SIGQUIT, the daemon's stop
 *      packet, or the daemon's end of the channel closing (at once when the
 *      core was started without one). From then on nothing new is queued
 *      (PostEventFn), search results are refused, pacing waits end and no
 *      search starts; the dispatcher delivers what is already queued and ends.
 *   5. Close pass. First every plug-in with id 8 is closed and at once
 *      unloaded (as in step 7), before any other is closed; it gets no packets
 *      afterwards. Then every other listed plug-in, the log plug-in included,
 *      is closed by closeOrder, larger first, equal keys by file name ignoring
 *      case.
 *   6. The core waits until every search call has returned.
 *   7. Unload pass, in the close order: the plug-in's reader thread and then
 *      its worker thread are joined, the core waits for any call still running
 *      on another thread ("OnIpcResult", the log plug-in's "OnEvent") and lets
 *      no new one start, calls "Unload" and closes the library.
 *   8. Packets accepted so far are written (up to 3 s); the I/O thread ends;
 *      blocks still kept are reported. */

/* ---- Threads -----------------------------------------------------------------
 *   thread            calls                              may block?
 *   main              Load, Open, deliveries ("OnEvent", briefly: while it runs no
 *                     or "IOCTL" 2 / "Write"), Close,    plug-in gets an event
 *                     Unload                             and the passes wait
 *   I/O               "OnIpcResult" (or "IOCTL" 4)       briefly: daemon packets
 *                                                        both ways, the stop
 *                                                        and the tick wait
 *   lent worker       "IOCTL" 1, once, from the end of   yes, until Close: its
 *                     the load pass                      unload joins it
 *   lent reader       "Read" without a request, once,    yes, until Close: its
 *                     from the end of "Open"             unload joins it
 *   one per search    "OnSearch" (or "Read" with a       yes, until Close: the
 *                     request), per provider             unload pass waits
 *   any logging       the log plug-in's "OnEvent" (or    briefly: the poster
 *   thread, after     "Write")                           waits
 *   a stop
 *
 * What overlaps what:
 *   - The main thread's calls, to all plug-ins, never overlap one another:
 *     deliveries come one at a time, and never during "Load", "Open", "Close"
 *     or "Unload". The one exception is the log plug-in after a stop (Log
 *     records).
 *   - Nothing of a plug-in is called before its "Load" returns, and "Unload"
 *     overlaps no other call of it.
 *   - Everything else can overlap anything: "OnIpcResult" with "Open",
 *     "OnEvent" and "Close"; the worker's "IOCTL" 1 with "Open" and every
 *     later call; search calls with one another (several requests, several
 *     at once), with "OnEvent", with "Close", and even with "Open" (a request
 *     posted by another thread during the open pass reaches a plug-in whose
 *     "Open" is still running).
 * A plug-in protects its own state accordingly. It may call PostEventFn from
 * any of these threads. */

/* ---- Entry points ---------------------------------------------------------
 * Exported with C linkage under exactly these names and looked up with dlsym in
 * the plug-in's own library. "Load"/"Unload" and "Open"/"Close" are required in
 * pairs; the other six are optional. What a block below does not name as
 * read is ignored. */

/*
 * Function: Load
 *
 * The first call: the plug-in takes the post function and describes itself.
 *
 * Thread: main; for the log plug-in at the start, for the others in the load
 * pass (see Lifecycle). Nothing else of the plug-in runs before it returns.
 *
 * Blocking: may take its time, but the load pass waits: every later "Load",
 * the open pass and all event delivery; packets for plug-ins listed already
 * keep flowing. The log plug-in's "Load" holds up the core's start.
 *
 * Parameters:
 *   parms  size 40, version 4; valid for the call.
 *          postEvent: the core's PostEventFn, usable at once (events posted
 *          now are delivered after the open pass) and until "Unload" returns.
 *          machineId / machineIdLength: the machine identity, NUL-terminated;
 *          valid for the call only: copy it.
 *   desc   the plug-in's description, zero-filled with size 112 and version
 *          3: set address, the kind words, closeOrder, wantsWorkerThread,
 *          wantsReader and writeDelivery. The pointer is valid for the call;
 *          the core reads the description afterwards.
 *
 * Return value:
 *   0      accepted (unless its address clashes: see Lifecycle).
 *   other  refused: the library is closed at once, without "Unload"; the
 *          core logs "Failed to load plugin <file>: load code <value>" and
 *          lists the plug-in among the failed ones of its status document.
 */
typedef int32_t (*LoadFn)(const LoadParms* parms, PluginDesc* desc);

/*
 * Function: Unload
 *
 * The last call. The library is closed as soon as it returns.
 *
 * Thread: main, in the unload pass (a plug-in with id 8: in the close pass,
 * right after its "Close"; a plug-in dropped for an id clash: in the load
 * pass). Before it, the core has joined the plug-in's reader and worker
 * threads and waited for every other call of it to return; none starts again.
 *
 * Comes for every plug-in whose "Load" returned 0, even without "Open" or
 * "Close" before it (an id clash, a plug-in lacking "Open" or "Close"); never
 * after a failed "Load".
 *
 * Blocking: the later "Unload" calls and the exit wait.
 *
 * Parameters: parms (size 8, version 1) and result (size 12, version 1),
 * valid for the call; nothing in them is read.
 *
 * Return value: ignored.
 *
 * REQUIRES: no thread runs the library's code once "Unload" has returned, and
 * no thread calls PostEventFn after it; stop your own threads here.
 */
typedef int32_t (*UnloadFn)(const UnloadParms* parms, UnloadResult* result);

/*
 * Function: Open
 *
 * Start working: open files and devices, start threads.
 *
 * Thread: main, in the open pass (the log plug-in: at the start, right after
 * its "Load"). Called only when both "Open" and "Close" are exported.
 *
 * Blocking: may take its time, but every later "Open" and all event delivery
 * wait.
 *
 * Overlaps: the worker thread ("IOCTL" code 1) may already run; "OnIpcResult"
 * can come at any time; "OnSearch" (or "Read" for a search) is looked up
 * before "Open" is called and can come while it runs. "OnEvent" cannot: the
 * dispatcher starts after the open pass. The reader thread starts when "Open"
 * returns.
 *
 * Parameters: parms (size 24, version 1) and result (size 16, version 1),
 * valid for the call; nothing in them is read.
 *
 * Return value: ignored. A plug-in whose "Open" fails stays listed and gets
 * every call as if it had succeeded, "Close" included.
 */
typedef int32_t (*OpenFn)(const OpenParms* parms, OpenResult* result);

/*
 * Function: Close
 *
 * Stop working. Afterwards the core calls "OnEvent", "OnSearch", "Read" and
 * "Write" no more; "OnIpcResult" and "IOCTL" codes 1 and 4 can still run
 * until "Unload".
 *
 * Thread: main, in the close pass, after the stop: the dispatcher has ended,
 * so no delivery comes during or after it (the log plug-in's direct ones
 * aside, until its own "Close" returns). Called when "Close" is exported
 * and the plug-in was listed: after "Open", whatever it returned, or without
 * any "Open" when the plug-in exports "Close" but not "Open".
 *
 * What to do: make the worker's "IOCTL" code 1, the reader's "Read" and every
 * running search call return; release every kept block (the decref still
 * works). Posts of queued kinds now answer 1; packets to the daemon still go
 * out, and passing log records go to the log plug-in directly.
 *
 * Blocking: every later "Close", the unload pass and the exit wait.
 *
 * Overlaps: "OnIpcResult", the plug-in's lent threads and search calls, the
 * log plug-in's "OnEvent" on logging threads.
 *
 * Parameters: parms (size 12, version 1) and result (size 12, version 1),
 * valid for the call; nothing in them is read.
 *
 * Return value: ignored.
 */
typedef int32_t (*CloseFn)(const CloseParms* parms, CloseResult* result);

/*
 * Function: OnIpcResult
 *
 * A packet from the daemon for this plug-in (see Daemon packets). Without it,
 * the packet goes to "IOCTL" code 4.
 *
 * Thread: the I/O thread, one packet at a time; from the moment the plug-in
 * is listed (after "Load") until its "Unload" begins, before "Open" and after
 * "Close" included.
 *
 * Blocking: briefly. While it runs no daemon packet is read for any plug-in,
 * no packet of any plug-in is written to the daemon, the stop packet and the
 * stop signals wait, and so does the core's 250 ms housekeeping tick (memory
 * throttling); the plug-in's "Unload" waits for it to return.
 *
 * Parameters:
 *   packet  the whole packet, header included, in the core's receive buffer:
 *           read-only, valid for the call only.
 *   length  its length in bytes, 16 to 65,536.
 *
 * Return value: ignored. Posting a packet back from inside the call is fine:
 * it is copied and written once the I/O thread is free again.
 */
typedef int32_t (*OnIpcResultFn)(const void* packet, uint32_t length);

/*
 * Function: OnEvent
 *
 * An event the plug-in accepts (see Acceptance). A plug-in without it may
 * take events through "IOCTL" code 2 and "Write" instead (Acceptance, "How it
 * is delivered").
 *
 * Thread: main (the dispatcher), one event at a time, in queue order, from the
 * end of the open pass until the queue is empty after a stop. Exception: the
 * log plug-in also gets live log records on the posting thread after a stop
 * (Log records).
 *
 * Blocking: briefly. While it runs no other plug-in gets an event, the queue
 * grows, search providers whose last result waits in the queue stay blocked,
 * and a stop waits. When the core's own log level is 0 it logs every delivery
 * but a log record's that takes over 5 ms.
 *
 * Parameters:
 *   event  a copy of the queued record made for this plug-in: writable, but
 *          what it writes reaches no one; valid for the call only.
 *          event->data is the shared block (see Keeping a block): read-only,
 *          dataLength bytes, NULL exactly when dataLength is 0, valid until
 *          the call returns or, when kept, until the plug-in's decref. In the
 *          log plug-in's calls after a stop, data is the poster's own buffer,
 *          valid for the call only.
 *
 * Return value (low 8 bits; the other bits are ignored, so 0x100 is 0):
 *   0      done with the block.
 *   other  keeps the block: exactly one decref is owed (Keeping a block). In
 *          the log plug-in's calls after a stop the result is ignored.
 *
 * REQUIRES: never wait in "OnEvent" for a search call to post a result, nor
 * for anything that waits for the main thread.
 */
typedef int32_t (*OnEventFn)(struct EventParms* event);

/*
 * Function: OnSearch
 *
 * A search request (see Searches); exporting it makes the plug-in a search
 * provider. Without it, "Read" takes requests if the plug-in qualifies.
 *
 * Thread: a new thread per request and provider, started by the thread that
 * posted the request. Requests arrive from just before "Open" is called until
 * the stop; a call may go on into "Close". Several calls can run at once.
 *
 * Blocking: may take as long as the search does; nothing waits for it but
 * the shutdown (the core waits for every search call before the unload pass;
 * for a plug-in with id 8, before its own "Unload"). Its result posts may
 * wait for their turn (Pacing).
 *
 * Parameters:
 *   request  the core's one copy of the request, shared by every provider's
 *            call: read-only; it and its data stay valid until the call
 *            returns. data is never NULL and dataLength never 0; destination
 *            is the word every result must carry; source is the requester's
 *            id-0 word.
 *
 * Return value: ignored. Results are posted from this thread before the call
 * returns.
 *
 * REQUIRES: return once "Close" has been called; a refused result or a
 * cancel is a good reason to return sooner.
 */
typedef int32_t (*OnSearchFn)(struct EventParms* request);

/*
 * Function: Read
 *
 * Two uses, both only when the plug-in set wantsReader:
 *   - the reader thread: one call, requestData NULL, requestLength 0,
 *     requester 0. It may run until "Close"; the plug-in's unload joins it.
 *   - a search call, when the plug-in does not export "OnSearch" and has
 *     DVR_STORED_PROVIDER_BIT in one of the words named under Searches
 *     (Providers): as "OnSearch", with requestData / requestLength the
 *     request's data (shared, read-only, valid for the call) and requester
 *     its destination word.
 * A search provider through "Read" gets both, so tell them apart by
 * requestData.
 *
 * Thread: the reader thread, started when "Open" returns; or a search thread
 * (see "OnSearch").
 *
 * Blocking: as the thread it runs on (Threads).
 *
 * Parameters:
 *   parms   size 40, version 1, mode 1; valid for the call.
 *   unused  always NULL.
 *
 * Return value: ignored.
 *
 * REQUIRES: return once "Close" has been called.
 */
typedef int32_t (*ReadFn)(const ReadParms* parms, void* unused);

/*
 * Function: Write
 *
 * An accepted event, for a plug-in that does not export "OnEvent" and set
 * writeDelivery. Never a config event whose kind word is exactly 0x100 (that
 * goes to "IOCTL" code 2 or nowhere).
 *
 * Thread and blocking: as "OnEvent".
 *
 * Parameters:
 *   parms   size 232, version 1; valid for the call. parms->event holds bytes
 *           16..223 of the delivered record, data pointer first (copy it to
 *           offset 16 of an EventParms to read it as one); parms->dataLength
 *           is the data length. The data block is as for "OnEvent".
 *   result  size 32, version 1; valid for the call.
 *
 * Return value: ignored. result->result: non-zero keeps the block (Keeping a
 * block), 0 does not.
 */
typedef int32_t (*WriteFn)(const WriteParms* parms, WriteResult* result);

/*
 * Function: IOCTL
 *
 * Three codes, in parms->code (result->code is set to the same):
 *   DVR_IOCTL_WORKER_THREAD (1)  the lent worker thread's one call, when the
 *       plug-in set wantsWorkerThread: it starts at the end of the load pass,
 *       before "Open", and may run until "Close"; the plug-in's unload joins
 *       it. data NULL, dataLength 0. The log plug-in gets none.
 *   DVR_IOCTL_CONFIG_EVENT (2)   a config event whose kind word is exactly
 *       0x100, when "OnEvent" is absent: data / dataLength are the event's
 *       data block (as for "OnEvent"); the rest of the record is not passed.
 *       Main thread (the dispatcher), as "OnEvent". Also for a plug-in that
 *       lacks "Open" or "Close".
 *   DVR_IOCTL_IPC_RESULT (4)     a daemon packet, when "OnIpcResult" is
 *       absent: data / dataLength as its packet / length. I/O thread, as
 *       "OnIpcResult".
 *
 * Parameters: parms (size 40, version 1) and result (size 28, version 1),
 * valid for the call.
 *
 * Return value: ignored. result->result is read for code 2 only: non-zero
 * keeps the block (Keeping a block).
 *
 * REQUIRES: code 1 returns once "Close" has been called.
 */
typedef int32_t (*IoctlFn)(const IoctlParms* parms, IoctlResult* result);

/* Whether a delivered event is the end of a search the plug-in asked for with
 * DVR_FLAG_SEARCH_END (see Searches, The end) rather than one of its results.
 * (In C++ it is found by argument-dependent lookup.) */
static inline int dvr_is_search_end(const EventParms* e) {
  return (e->flags & (DVR_FLAG_STORED | DVR_FLAG_SEARCH_END)) == (DVR_FLAG_STORED | DVR_FLAG_SEARCH_END) &&
         e->kind == DVR_KIND_CANCEL && e->source == DVR_ADDRESS_CORE;
}

#ifdef __cplusplus
} /* namespace core */
} /* namespace tl */
#endif

/* ---- Helpers (C) ---------------------------------------------------------- */

/* Log id of an address word: 0 for the core, else bits 16..23. */
static inline uint32_t dvr_log_id_of(uint64_t address) {
  return address == DVR_ADDRESS_CORE ? 0u
                                     : (uint32_t)((address & DVR_ADDRESS_ID_MASK) >> DVR_ADDRESS_ID_SHIFT);
}

/* Both exactly the core, or neither and the same bits 16..23. */
static inline int dvr_addresses_match(uint64_t a, uint64_t b) {
  if (a == DVR_ADDRESS_CORE || b == DVR_ADDRESS_CORE) return a == b;
  return (a & DVR_ADDRESS_ID_MASK) == (b & DVR_ADDRESS_ID_MASK);
}

/* Printed name of a kind word; "unknown" for a value without a name. */
static inline const char* dvr_kind_name(uint64_t kind) {
  switch ((uint32_t)kind & ~(uint32_t)DVR_KIND_VARIANT) {
    case DVR_KIND_UNSPECIFIED: return "unspecified";
    case DVR_KIND_VIDEO: return "video";
    case DVR_KIND_AUDIO: return "audio";
    case DVR_KIND_ALARM: return "alarm";
    case DVR_KIND_PTZ: return "ptz";
    case DVR_KIND_SERIAL: return "serial";
    case DVR_KIND_WATCHDOG: return "watchdog";
    case DVR_KIND_LOG: return "log";
    case DVR_KIND_CONFIG: return "config";
    case DVR_KIND_DECREF: return "decref";
    case DVR_KIND_POS: return "pos";
    case DVR_KIND_CANCEL: return "cancel";
    case DVR_KIND_IPC: return "ipc";
    case DVR_KIND_CRYPTO: return "crypto";
    case DVR_KIND_ANALYTIC: return "analytic";
    default: return "unknown";
  }
}

#ifdef __cplusplus
#include <cstring>

namespace tl {
namespace core {

inline uint32_t logIdOf(uint64_t address) { return dvr_log_id_of(address); }
inline bool addressesMatch(uint64_t a, uint64_t b) { return dvr_addresses_match(a, b) != 0; }
inline const char* kindName(uint64_t kind) { return dvr_kind_name(kind); }

/* The kind as the per-kind tests see it: low 32 bits, variant bit cleared. */
inline uint32_t kindOf(const EventParms& e) {
  return static_cast<uint32_t>(e.kind) & ~static_cast<uint32_t>(DVR_KIND_VARIANT);
}

/* Typed views. Each is the same 224-byte record with no members of its own; a
 * default-constructed view is a zero-filled record with the header, kind and
 * flags of its family set, ready to fill and post. Its source and destination
 * are 0: set source to your address word before posting, or an event with a
 * destination is taken as a search request (Searches, trap 2). */
template <uint32_t Flag, uint32_t Kind, uint32_t Payload = 0>
struct EventBase : EventParms {
  static constexpr uint64_t kKind = Kind;
  static constexpr uint64_t kFlags = uint64_t{Flag} | Payload;
  EventBase() {
    std::memset(static_cast<EventParms*>(this), 0, sizeof(EventParms));
    size = DVR_EVENT_SIZE;
    version = DVR_EVENT_VERSION;
    infoSize = DVR_EVENT_INFO_SIZE;
    infoVersion = DVR_EVENT_INFO_VERSION;
    kind = kKind;
    flags = kFlags;
  }
};

template <uint32_t Flag, uint32_t Kind>
struct VideoBase : EventBase<Flag, Kind> {};
template <uint32_t Flag, uint32_t Kind>
struct AudioBase : EventBase<Flag, Kind> {};
template <uint32_t Flag, uint32_t Kind>
struct XmlEvt : EventBase<Flag, Kind, static_cast<uint32_t>(DVR_FLAG_XML_PAYLOAD)> {};
template <uint32_t Flag, uint32_t Kind>
struct TxtEvt : EventBase<Flag, Kind, static_cast<uint32_t>(DVR_FLAG_TEXT_PAYLOAD)> {};

struct VideoEvt : VideoBase<16777216u, 1u> {};
struct VideoOutEvt : VideoEvt {
  VideoOutEvt() { streamFlags = DVR_STREAM_OUTPUT; }
};
struct StoredVideoEvt : VideoBase<67108864u, 1u> {};
struct AudioEvt : AudioBase<16777216u, 2u> {};
struct AudioOutEvt : AudioEvt {
  AudioOutEvt() { streamFlags = DVR_STREAM_OUTPUT; }
};
struct StoredAudioEvt : AudioBase<67108864u, 2u> {};
struct AlarmEvt : XmlEvt<16777216u, 4u> {};
struct StoredAlarmEvt : XmlEvt<67108864u, 4u> {};
struct PTZEvt : XmlEvt<16777216u, 8u> {};
struct SerialEvt : TxtEvt<16777216u, 16u> {};
struct WatchdogEvt : EventBase<0u, 32u> {};
struct LogEvt : TxtEvt<16777216u, 64u> {};
struct StoredLogEvt : XmlEvt<67108864u, 64u> {};
struct ConfigEvt : XmlEvt<16777216u, 256u> {};
struct POSEvt : TxtEvt<16777216u, 1024u> {};
struct StoredPOSEvt : XmlEvt<67108864u, 1024u> {};
struct AnalyticEvt : XmlEvt<16777216u, 65536u> {};
struct StoredAnalyticEvt : XmlEvt<67108864u, 65536u> {};

static_assert(sizeof(VideoOutEvt) == sizeof(EventParms) && sizeof(StoredAnalyticEvt) == sizeof(EventParms),
              "typed views add no members");

/* Which typed view a record is, decided by its kind and flags. */
enum class EventView {
  none,
  video, videoOut, storedVideo,
  audio, audioOut, storedAudio,
  alarm, storedAlarm,
  ptz, serial, watchdog,
  log, storedLog,
  config,
  pos, storedPos,
  analytic, storedAnalytic,
};

inline EventView viewOf(const EventParms& e) {
  const bool stored = (e.flags & DVR_FLAG_STORED) != 0;
  const bool output = (e.streamFlags & DVR_STREAM_OUTPUT) != 0;
  switch (kindOf(e)) {
    case DVR_KIND_VIDEO:
      return stored ? EventView::storedVideo
                    : (e.kind == DVR_KIND_VIDEO && output ? EventView::videoOut : EventView::video);
    case DVR_KIND_AUDIO:
      return stored ? EventView::storedAudio
                    : (e.kind == DVR_KIND_AUDIO && output ? EventView::audioOut : EventView::audio);
    case DVR_KIND_ALARM: return stored ? EventView::storedAlarm : EventView::alarm;
    case DVR_KIND_LOG: return stored ? EventView::storedLog : EventView::log;
    case DVR_KIND_POS: return stored ? EventView::storedPos : EventView::pos;
    case DVR_KIND_ANALYTIC: return stored ? EventView::storedAnalytic : EventView::analytic;
    case DVR_KIND_PTZ: return EventView::ptz;
    case DVR_KIND_SERIAL: return EventView::serial;
    case DVR_KIND_WATCHDOG: return EventView::watchdog;
    case DVR_KIND_CONFIG: return EventView::config;
    default: return EventView::none;
  }
}

} /* namespace core */
} /* namespace tl */
#endif /* __cplusplus */

#endif /* DVRCORE_PLUGIN_API_H */
