// DvrCore: the single object that owns everything the core process does.
//
// This header is the map of the process: which object owns what. Each
// subsystem keeps its state private in an object DvrCore owns: the log sink
// (log/), the event queue and search (events/), the plug-in registry
// (plugin/), the packet channel and the I/O context (ipc/, core/), the
// settings and the status document (config/). DvrCore's own operations are the
// switchboard between them and keep the names plug-in authors and integrators
// know; each is defined in the folder of the subsystem it serves. The
// constructor starts nothing, so tests build a DvrCore on a temp directory and
// drive it directly.
//
// Threads: the main thread (Init, Run, the plug-in passes, the dispatcher),
// the I/O thread (every handler of the I/O context), and any plug-in thread
// through postEvent. Each function and member says which of them may use it.
#pragma once

#include <dvrcore/plugin_api.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "events/event_queue.h"
#include "events/search.h"
#include "log/log_sink.h"
#include "plugin/registry.h"

namespace boost::asio {
class io_context;
}
namespace boost::system {
class error_code;
}
namespace rapidxml {
template <class Ch>
class xml_document;
}

namespace tl::core {

class IpcChannel;
class Plugin;
class PluginObserver;
struct DispatcherState;
struct HousekeepingState;
struct IoRuntime;
struct PluginStatus;
struct TestPeer;

class DvrCore {
 public:
  // REQUIRES: exePath is the canonical path of the running executable (the
  // plug-in folders are beside it). A plug-in checker passes the other two:
  // `pluginPost`, the post-event function handed to plug-ins, which watches
  // each post and forwards it to dvrCorePostEvent, and `observer`, told of
  // the calls into plug-ins and of the posts the core refuses (both must
  // outlive the core). The core process passes neither.
  explicit DvrCore(std::string exePath, PostEventFn pluginPost = nullptr, PluginObserver* observer = nullptr);
  ~DvrCore();
  DvrCore(const DvrCore&) = delete;
  DvrCore& operator=(const DvrCore&) = delete;

  // ---- lifecycle (core/) ------------------------------------------------
  // Main thread, once. False after a log line when the core must not run.
  bool Init(int pipeFd);
  // Main thread, once after a successful Init. Returns when every plug-in has
  // been closed and unloaded and the I/O thread has been joined.
  void Run();
  // Idempotent; the stop flag is never cleared. Called on the I/O thread in the
  // process (signals, IPC); tests may call it from their own thread while the
  // I/O thread is not running.
  void RequestStop();
  bool isStopRequested() const { return stopRequested_.load(std::memory_order_acquire) != 0; }

  // Housekeeping: one tick of the 250 ms timer (I/O thread). The steady and wall
  // readings of a tick are passed in so the clock rules can be driven directly.
  void onHousekeepingTick(const boost::system::error_code& error);
  void housekeep(HousekeepingState& state, int64_t steadyNs, int64_t wallNs);

  // ---- events (events/) -------------------------------------------------
  // Any thread. The core's answer to a posted event (see the SDK header for
  // the result codes). May write into `event` (dataLength of a null data).
  uint32_t postEvent(EventParms& event);
  // Any thread. Copies the data into a reference-counted block and appends the
  // record. 0 queued, 1 refused (search result not admitted, or no memory for
  // the copy). Does not change the caller's record.
  uint32_t queueEvent(const EventParms& event);
  // Main thread. Delivers queued events until a stop was requested and the
  // queue is empty. The overload lends the loop state to the caller.
  void runDispatcher();
  void runDispatcher(DispatcherState& state);
  // Dispatcher: account one delivery of `event` to the plug-in `pluginName`
  // that took dtNanos, and report it when it was slow and the core logs at 0.
  void noteDelivery(const std::string& pluginName, const EventParms& event, int64_t dtNanos,
                    DispatcherState& state);
  // Any thread, for an event postEvent would otherwise queue. True when it is
  // a search request and was taken: its one copy goes to a new thread per
  // plug-in that answers searches (none when it has no data, when the copy
  // cannot be allocated, or when the poster is itself a search thread).
  bool searchRequest(const EventParms& event);
  // Any thread. Queues the end of a search whose requester asked for it
  // (DVR_FLAG_SEARCH_END): a stored cancel event from the core, routed by
  // `destination` to the requester alone, with the number of providers whose
  // calls ran in `param`. Nothing once a stop was requested.
  void queueSearchEnd(uint64_t destination, uint32_t providers) noexcept;

  // ---- configuration and status document (config/) ----------------------
  // Main thread, once, before the plug-ins are loaded and the I/O thread
  // starts: the product settings from "product.xml" and the throttling flag
  // and log levels from "core.xml", both in the working directory. Never
  // throws: a missing or damaged product file is passed over silently, a
  // damaged "core.xml" is reported at level 75 ("...\nConfig defaulted"); the
  // settings it could not read keep their defaults.
  void readConfiguration();
  // Applies every "Plugin" entry under qDVR/Modules/Module of `doc` to the
  // log levels, in document order. True when at least one entry changed.
  bool applyModuleSettings(const rapidxml::xml_document<char>& doc);
  // Dispatcher, for every event it takes: a config event from a plug-in that
  // carries a Modules delta changes log levels, and a change rewrites the
  // status document. Anything else, malformed payloads included, is ignored
  // without a message; the event's delivery goes on either way.
  void onConfigEvent(const EventParms& event);
  // Main thread. Builds the status document, publishes it (compact, with
  // "Product") as a config event from the core, and stores it (indented,
  // without "Product") as "core.xml". A store failure is logged at level 75;
  // the event stands. The no-argument form lists the hosted plug-ins.
  void writeStatus();
  void writeStatus(const std::vector<PluginStatus>& loaded, const std::vector<PluginStatus>& failed);

  // ---- data protection (crypto/) ----------------------------------------
  // Any thread, several at once; takes no lock. Performs the protection
  // request `event` (kind crypto) in place in the caller's buffer and record
  // and returns its DVR_CRYPTO_* result. Reads only the machine identity
  // besides the event; key material and working buffers are wiped before it
  // returns.
  int32_t onCryptoEvent(EventParms& event) const;

  // ---- parent daemon channel (ipc/), forwarded to the channel -----------
  // Init, main thread: adopts the inherited descriptor as the channel's
  // sequenced-packet socket. False after "failed to open ipc pipe".
  bool adoptIpcSocket(int pipeFd);
  // I/O thread: one receive, and the framing and routing of what it brought
  // (see IpcChannel).
  void startIpcRead();
  void onIpcRead(const boost::system::error_code& error, std::size_t count);
  // I/O thread: moves the outbox to the send queue and writes it.
  void drainIpcOutbox();
  void startIpcWrite();
  // Main thread, after the unload pass: waits until every packet accepted so
  // far has been written (or dropped by a failed send), the channel is gone,
  // or `bound` has passed; then says how many were left behind, if any.
  void waitForIpcSends(std::chrono::milliseconds bound);
  // I/O thread, for each complete packet (valid for the call only): the
  // daemon's identity, the stop request, or the plug-in the address names.
  void routeIpcPacket(const uint8_t* packet, uint32_t length);
  // Any thread: an ipc event from a plug-in. Copies its packet on the caller's
  // thread and hands the copy to the I/O thread. 0 accepted, 1 when there is
  // no channel (or nothing to send).
  uint32_t sendIpc(const EventParms& event);
  // Any thread: the daemon's file name and version from its identity packet.
  std::pair<std::string, std::string> daemonIdentity() const;

  // ---- plug-in host (plugin/), forwarded to the registry -----------------
  // Main thread. Loads "plugins/LogPI.so" beside the executable and opens it,
  // whatever the outcome.
  void loadLogPlugin();
  // Main thread, in this order around the dispatcher: the load pass (then the
  // lent worker threads), the open pass (the log plug-in joins the list, then
  // a core that is not root narrows its capabilities), the close pass (id 8
  // dropped first, then by close-order key and name), the unload pass.
  void loadPlugins();
  void openPlugins();
  void closePlugins();
  void unloadPlugins();
  // Any thread: the plug-in list as last published by the main thread.
  std::shared_ptr<const PluginRegistry::List> pluginList() const { return plugins_.snapshot(); }
  // The name of a plug-in id in reports: "Core" for 0, the display name of the
  // first listed plug-in with that id, "unknown" when none has it. Any thread.
  std::string pluginNameForId(uint32_t id) const;

  // ---- statistics line (core/) -------------------------------------------
  // Dispatcher, after every event taken and every idle wake-up: once more than
  // 59.999999999 s passed since the last line, writes the traffic summary at
  // level 25 (when the core logs at 25 or below) and resets the counters of
  // the period, written or not. The first form reads the coarse monotonic clock.
  void writeStatistics(DispatcherState& state);
  void writeStatistics(DispatcherState& state, int64_t steadyNs);

  // ---- logging (log/ writes; events/ filters) ----------------------------
  // Any thread. Threshold of a log id: its configured level, 25 when unset.
  int32_t logThreshold(uint32_t logId) const { return log_.threshold(logId); }
  // The log step of postEvent for a log event without the query flag: filter,
  // write the line. True when the event goes on to be queued.
  bool handleLogEvent(const EventParms& event);
  // Any thread. Writes one line to standard output (unless background) and
  // copies level > 99 to the system log. Throws std::system_error
  // ("cannot write to file") on a short write.
  void writeLogLine(uint32_t logId, int32_t level, const char* text, size_t length);

  // ---- memory monitor and privileges (core/) ----------------------------
  // Housekeeping tick (I/O thread). `low`: the latest reading is over the
  // memory limit. The throttling flag follows every reading; entering the low
  // state is announced at once, leaving it only after 60 s without a low
  // reading. Does nothing while memory throttling is disabled.
  void checkMemory(bool low, int64_t steadyNs);
  void checkMemory(bool low);
  // Queues the memory status alarm (Throttling as the flag is now, Time and
  // mseTime from the steady reading). Main thread once in Run, then the tick.
  void publishMemoryStatus(int64_t steadyNs);
  void publishMemoryStatus();
  // Any thread: whether live audio and video are being dropped.
  bool isThrottling() const { return throttling_.load(std::memory_order_relaxed) != 0; }
  // Main thread, the last step of the open pass: a core whose real user is not
  // root keeps only network administration and raw network access.
  void narrowCapabilitiesAfterOpen();
  // On the I/O thread, before it calls into a plug-in: applies the narrowing
  // the open pass asked of it, once. Elsewhere, or with none pending, nothing.
  void narrowIoThreadIfPending();

  // ---- what the owner exposes -------------------------------------------
  // The log sink: the log call writes through it process-wide, and the
  // configuration and the status document set and read its levels.
  LogSink& log() { return log_; }
  const LogSink& log() const { return log_; }
  // The I/O context: the channel's socket and every handler of the I/O
  // thread run on it; tests and benchmarks run it on a thread of their own.
  boost::asio::io_context& io();
  // Constant from construction: the executable the core runs from.
  const std::string& exePath() const { return exePath_; }
  // Set once by Init before any other thread exists, read-only afterwards.
  // Key material: never logged.
  const std::string& machineId() const { return machineId_; }
  // The settings configuration read: main thread before the I/O thread
  // starts, read-only afterwards.
  const CoreSettings& settings() const { return settings_; }

 private:
  friend struct TestPeer;
  friend void setCore(DvrCore* instance);

  const std::string exePath_;
  std::string machineId_;  // see machineId()
  CoreSettings settings_;  // see settings()

  // The subsystem objects are safe to share between the threads each names.
  // The log sink is declared first, so it is destroyed last: everything else
  // logs.
  LogSink log_;
  EventQueue eventQueue_;
  // Cancelled identities and running search threads; stopped by RequestStop,
  // waited for by Run before the unload pass and by the destructor.
  SearchHandler search_;
  PluginRegistry plugins_;
  // The I/O context and its housekeeping timer, then the channel whose socket
  // lives on it. The pointers are constant from construction; what they point
  // at says which threads use it.
  std::unique_ptr<IoRuntime> io_;
  std::unique_ptr<IpcChannel> channel_;

  std::atomic<uint8_t> stopRequested_{0};     // any thread; never cleared
  std::atomic<bool> ioThreadRunning_{false};  // set by Run while the I/O thread runs the context
  // Set by the open pass of a core that is not root, cleared by the I/O thread
  // when it narrows its own capabilities.
  std::atomic<bool> ioNarrowPending_{false};
  // The memory monitor: the flag posters read, written by the tick; the
  // steady time of the last low reading (INT64_MAX while not low), tick only.
  std::atomic<uint8_t> throttling_{0};
  int64_t lowMemorySince_ = INT64_MAX;
};

// The process-wide core. Set by main (or a test) right after construction and
// before Init; valid until the destructor has finished. Null before that, and
// then logging does nothing. Also publishes the core's log sink to the log
// call and its search as the listener for freed blocks.
DvrCore* core();
void setCore(DvrCore* instance);

}  // namespace tl::core
