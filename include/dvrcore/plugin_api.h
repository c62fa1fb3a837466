/*
 * dvrcore plug-in SDK: the whole contract between the core process and a plug-in.
 *
 * A plug-in is a shared object that includes this header and nothing else of the
 * core. It compiles as C11 and as C++; every record is a plain, fixed-layout,
 * little-endian struct with 8-byte pointers, and the static assertions below pin
 * every size and offset that the binary interface fixes.
 *
 * Records
 *   Every record that crosses the boundary begins with a u32 size and a u32
 *   version. Records the core builds are zero-filled before the named fields are
 *   set. The core owns every record it passes; each is valid only for the call.
 *
 * Events
 *   EventParms (224 bytes, version 1) carries every event. Its data block lies
 *   outside it (data, dataLength). A plug-in posts an event through the
 *   PostEventFn it received at load; the core copies what it keeps, so the
 *   poster's record and data may be reused as soon as the call returns.
 *
 * Threads
 *   PostEventFn may be called from any thread, including from inside a delivery.
 *   Deliveries to one plug-in come from the core's dispatcher thread one at a
 *   time; other entry points run on other threads (see each entry point).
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

/* ---- Address words ------------------------------------------------------
 * source, destination and a plug-in's own address word. Exactly 0x80000000 is
 * the core (or, as a plug-in's own word, a plug-in without an id); any other
 * value names the plug-in whose id is in bits 16..23. Other bits are kept and
 * forwarded but never compared. */
#define DVR_ADDRESS_CORE 0x80000000ull
#define DVR_ADDRESS_ID_MASK 0x00FF0000ull
#define DVR_ADDRESS_ID_SHIFT 16

/* ---- Event kinds ---------------------------------------------------------
 * The kind is compared on its low 32 bits with DVR_KIND_VARIANT cleared.
 * A few tests compare the whole word (an exact 0x100 is a config event for the
 * IOCTL fallback); any extra bit makes those fail. */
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
#define DVR_FLAG_TEXT_PAYLOAD 0x2ull  /* data is plain text */
#define DVR_FLAG_XML_PAYLOAD 0x10ull  /* data is an XML document */
#define DVR_FLAG_LIVE 0x1000000ull    /* produced now */
#define DVR_FLAG_STORED 0x4000000ull  /* read back from storage (search results) */

/* ---- Protection requests (kind DVR_KIND_CRYPTO) ---------------------------
 * Posted like any event, but the core performs it at once on the posting thread
 * and rewrites the caller's buffer and record in place; nothing is queued.
 *   data        the buffer: read as input, overwritten with the result
 *   dataLength  the buffer's capacity in bytes
 *   param       the number of valid bytes in the buffer; updated on success
 *   flags       low 24 bits name the operation; on success the whole word
 *               becomes the other operation (protected <-> plain)
 * The result is a signed 32-bit value in the low half of PostEventFn's answer.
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

/* streamFlags bit: the frame or block is meant for an output of its source. */
#define DVR_STREAM_OUTPUT 0x20u

#define DVR_EVENT_SIZE 224u
#define DVR_EVENT_VERSION 1u
#define DVR_EVENT_INFO_SIZE 168u
#define DVR_EVENT_INFO_VERSION 1u

#ifdef __cplusplus
namespace tl {
namespace core {
#endif

/* The record of every event. Plain value: copied bytewise, owns nothing. */
typedef struct EventParms {
  uint32_t size;        /* 224 */
  uint32_t version;     /* 1 */
  uint32_t dataLength;  /* bytes at data; 0 = no data block */
  uint32_t reserved;
  void* data;           /* first byte of the data block, or null */
  uint64_t source;      /* address word of the producer */
  uint64_t destination; /* addressee of a search result; search identity in the low 32 bits */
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

/* Kind-word bits of a PluginDesc. */
#define DVR_RECEIVE_BIT 0x2000000ull         /* deliver events of this kind */
#define DVR_STORED_PROVIDER_BIT 0x4000000ull /* answers searches for stored data of this kind */

/* IOCTL codes. */
#define DVR_IOCTL_WORKER_THREAD 1u /* the body of the lent worker thread */
#define DVR_IOCTL_CONFIG_EVENT 2u  /* a config event when "OnEvent" is absent; result: keep the block */
#define DVR_IOCTL_IPC_RESULT 4u    /* a daemon packet when "OnIpcResult" is absent */

/* The post-event function a plug-in receives at load: every service of the core
 * is reached through it by the event's kind. Safe from any thread. If
 * event->data is null the core first sets event->dataLength to 0 in the
 * caller's record. The core reads the record and data only during the call and
 * copies what it keeps. Returns the core's 32-bit result zero-extended to 64
 * bits: 0 queued or done, 1 refused, 5 dropped while memory is short, or the
 * answer of a query (log threshold, search cancelled). */
typedef uint64_t (*PostEventFn)(struct EventParms* event);

/* "Load" input. */
typedef struct LoadParms {
  uint32_t size;    /* 40 */
  uint32_t version; /* 4 */
  uint64_t reserved;
  PostEventFn postEvent;   /* valid from "Load" until "Unload" returns */
  const char* machineId;   /* NUL-terminated; valid for the "Load" call only: copy it */
  uint32_t machineIdLength;
  uint32_t padding;        /* not set by the core: do not read */
} LoadParms;

/* "Load" output: the plug-in describes itself. Pre-zeroed by the core. */
typedef struct PluginDesc {
  uint32_t size;    /* 112 */
  uint32_t version; /* 3 */
  uint64_t address; /* pluginId in bits 16..23; DVR_ADDRESS_CORE = no id */
  uint64_t videoWord;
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
  void* data;       /* the event's data block (code 2) or the packet (code 4) */
} IoctlParms;

typedef struct IoctlResult {
  uint32_t size;    /* 28 */
  uint32_t version; /* 1 */
  uint32_t code;
  uint32_t reserved12;
  uint32_t result;  /* code 2: non-zero = the plug-in keeps the data block */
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

/* ---- Entry points ---------------------------------------------------------
 * Exported with C linkage under exactly these names and looked up with dlsym in
 * the plug-in's own library. "Load"/"Unload" and "Open"/"Close" are required in
 * pairs; the other six are optional.
 *
 * Threads
 *   main thread:     Load, Open, event delivery (OnEvent / IOCTL 2 / Write), Close, Unload
 *   I/O thread:      OnIpcResult (or IOCTL 4): the packet is valid for the call only
 *   worker thread:   IOCTL 1, once, if asked for in the description; return after Close
 *   reader thread:   Read(NULL request), once, if asked for; return after Close
 *   search threads:  OnSearch (or Read with a request), one thread per request
 *   any logging thread after a stop: OnEvent of the log plug-in
 * A plug-in must expect calls on several of these threads at once and protect
 * its own state. It may call PostEventFn from any of them, from the start of
 * "Load" until "Unload" returns.
 *
 * Results: Load returns 0 to be accepted (anything else refuses the plug-in).
 * OnEvent's low 8 bits: non-zero keeps a reference to the event's data block,
 * which stays valid until the plug-in posts a DVR_KIND_DECREF event with that
 * data pointer (exactly one decref per kept block). Other results are ignored. */
typedef int32_t (*LoadFn)(const LoadParms* parms, PluginDesc* desc);
typedef int32_t (*UnloadFn)(const UnloadParms* parms, UnloadResult* result);
typedef int32_t (*OpenFn)(const OpenParms* parms, OpenResult* result);
typedef int32_t (*CloseFn)(const CloseParms* parms, CloseResult* result);
typedef int32_t (*OnIpcResultFn)(const void* packet, uint32_t length);
typedef int32_t (*OnEventFn)(struct EventParms* event);
typedef int32_t (*OnSearchFn)(struct EventParms* request);
typedef int32_t (*ReadFn)(const ReadParms* parms, void* unused);
typedef int32_t (*WriteFn)(const WriteParms* parms, WriteResult* result);
typedef int32_t (*IoctlFn)(const IoctlParms* parms, IoctlResult* result);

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
 * flags of its family set, ready to fill and post. */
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
