// DvrCore: the single object that owns everything the core process does.
//
// This header is the map of the process: every member function is defined in
// the folder of the subsystem it belongs to (events/, log/, ipc/, plugin/,
// config/, crypto/), core/ holds the lifecycle. The constructor starts nothing,
// so tests build a DvrCore on a temp directory and drive it directly.
//
// Threads: main thread (Init, Run, the plug-in passes, the dispatcher), the I/O
// thread (every handler of `io`), and any plug-in thread through postEvent.
// Each member says which of them may touch it.
#pragma once

#include <dvrcore/plugin_api.h>

#include <array>
#include <atomic>
#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "events/record_queue.h"
#include "events/search.h"

namespace boost::system {
class error_code;
}

namespace rapidxml {
template <class Ch>
class xml_document;
}

namespace tl::core {

class Plugin;
struct DispatcherState;
struct HousekeepingState;
struct PluginStatus;

inline constexpr const char* kProductVersion = "26.0.1.0";

// The event queue: records by value, appended by any thread, taken by the
// dispatcher. The mutex is held only to append, take or wait.
struct EventQueue {
  std::mutex mutex;
  std::condition_variable wake;  // the dispatcher waits here; RequestStop signals it
  RecordQueue records;
  // Records ever appended; written under the mutex, read without it by a
  // dispatcher that polls briefly before it sleeps.
  std::atomic<uint64_t> appended{0};
  // Set while the dispatcher waits on `wake`: a poster signals only then, so a
  // busy dispatcher costs posters no wake-up call.
  bool dispatcherWaiting = false;
};

// One packet waiting to be written to the daemon.
struct IpcPacket {
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t length = 0;
};

class DvrCore {
 public:
  // REQUIRES: exePath is the canonical path of the running executable.
  explicit DvrCore(std::string exePath);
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
  bool isStopRequested() const { return stopRequested.load(std::memory_order_acquire) != 0; }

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
  // Dispatcher, without the queue's mutex: returns once a record was appended
  // after appendedBefore was read, a stop was requested, or kDispatchPollNs passed.
  void pollBriefly(uint64_t appendedBefore);
  // Any thread, for an event postEvent would otherwise queue. True when it is
  // a search request and was taken: its one copy goes to a new thread per
  // plug-in that answers searches (none when it has no data, when the copy
  // cannot be allocated, or when the poster is itself a search thread).
  bool searchRequest(const EventParms& event);

  // ---- configuration and status document (config/) ----------------------
  // Main thread, once, before the plug-ins are loaded: the product settings
  // from "product.xml" and the throttling flag and log levels from "core.xml",
  // both in the working directory. Never throws: a missing or damaged product
  // file is passed over silently, a damaged "core.xml" is reported at level 75
  // ("...\nConfig defaulted"); the settings it could not read keep their defaults.
  void readConfiguration();
  // Applies every "Plugin" entry under qDVR/Modules/Module of `doc` to
  // logLevels, in document order. True when at least one entry changed.
  bool applyModuleSettings(const rapidxml::xml_document<char>& doc);
  // Dispatcher, for every event it takes: a config event from a plug-in that
  // carries a Modules delta changes log levels, and a change rewrites the
  // status document. Anything else, malformed payloads included, is ignored
  // without a message; the event's delivery goes on either way.
  void onConfigEvent(const EventParms& event);
  // Main thread. Builds the status document, publishes it (compact, with
  // "Product") as a config event from the core, and stores it (indented,
  // without "Product") as "core.xml". A store failure is logged at level 75;
  // the event stands. The no-argument form lists the hosted plug-ins through
  // collectPluginStatus.
  void writeStatus();
  void writeStatus(const std::vector<PluginStatus>& loaded, const std::vector<PluginStatus>& failed);
  // Plug-in host (plugin/): the status facts of `plugins` and `failedPlugins`,
  // in list order, for the status document. Main thread.
  void collectPluginStatus(std::vector<PluginStatus>& loaded, std::vector<PluginStatus>& failed) const;
  // ---- data protection (crypto/) ----------------------------------------
  // Any thread, several at once; takes no lock. Performs the protection
  // request `event` (kind crypto) in place in the caller's buffer and record
  // and returns its DVR_CRYPTO_* result. Reads only machineId besides the
  // event; key material and working buffers are wiped before it returns.
  int32_t onCryptoEvent(EventParms& event) const;

  // ---- parent daemon channel (ipc/) -------------------------------------
  // Init, main thread: adopts the inherited descriptor as the channel's
  // sequenced-packet socket. False after "failed to open ipc pipe".
  bool adoptIpcSocket(int pipeFd);
  // I/O thread. One receive into the free part of ipcReadBuffer; without a
  // socket it completes at once with an error, which reads as a disconnect.
  void startIpcRead();
  // I/O thread. Frames the buffered bytes by the header length, routes each
  // complete packet, discards everything buffered on a bad length, and reads
  // again; an error or end of stream closes the channel and requests the stop.
  void onIpcRead(const boost::system::error_code& error, std::size_t count);
  // I/O thread. Moves the packets of the outbox to ipcSendQueue, in order, and
  // starts writing when the queue was idle.
  void drainIpcOutbox();
  // Main thread, after the unload pass: waits until every packet accepted so
  // far has been written (or dropped by a failed send), the channel is gone,
  // or `bound` has passed; then says how many were left behind, if any.
  void waitForIpcSends(std::chrono::milliseconds bound);
  // I/O thread. Writes ipcSendQueue from its head, if the socket is open: each
  // packet is one message, a longer one goes in sends of at most 65,536 bytes.
  void startIpcWrite();
  // I/O thread, for each complete packet (valid for the call only): the
  // daemon's identity, the stop request, or the plug-in the address names.
  void routeIpcPacket(const uint8_t* packet, uint32_t length);
  // Any thread: an ipc event from a plug-in. Copies its packet on the caller's
  // thread and hands the copy to the I/O thread. 0 accepted, 1 when there is
  // no channel (or nothing to send).
  uint32_t sendIpc(const EventParms& event);
  // Any thread: the daemon's file name and version from its identity packet.
  std::pair<std::string, std::string> daemonIdentity() const;

  // ---- plug-in host (plugin/) -------------------------------------------
  // Main thread. Loads "plugins/LogPI.so" beside the executable into logPlugin
  // and opens it, whatever the outcome.
  void loadLogPlugin();
  // Main thread, in this order around the dispatcher: the load pass (then the
  // lent worker threads), the open pass (the log plug-in joins the list), the
  // close pass (id 8 dropped first, then by close-order key and name), the
  // unload pass.
  void loadPlugins();
  void openPlugins();
  void closePlugins();
  void unloadPlugins();
  // Any thread: the plug-in list as last published by the main thread. Never
  // changes under the reader; holding it keeps its plug-ins alive.
  std::shared_ptr<const std::vector<std::shared_ptr<Plugin>>> pluginList() const;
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

  // ---- logging (log/) ---------------------------------------------------
  // Any thread. Threshold of a log id: its configured level, 25 when unset.
  int32_t logThreshold(uint32_t logId) const;
  // The log step of postEvent for a log event without the query flag: filter,
  // write the line. True when the event goes on to be queued.
  bool handleLogEvent(const EventParms& event);
  // Any thread. Writes one line to standard output (unless background) and
  // copies level > 99 to the system log. Throws std::system_error
  // ("cannot write to file") on a short write; logMutex is released then.
  void writeLogLine(uint32_t logId, int32_t level, const char* text, size_t length);

  // ---- memory monitor and privileges (core/) ----------------------------
  // Housekeeping tick (I/O thread). `low`: the latest reading is over the
  // memory limit. `throttling` follows every reading; entering the low state is
  // announced at once, leaving it only after 60 s without a low reading.
  // Does nothing while memoryThrottlingEnabled is 0.
  void checkMemory(bool low, int64_t steadyNs);
  void checkMemory(bool low);
  // Queues the memory status alarm (Throttling as `throttling` is now, Time
  // and mseTime from the steady reading). Main thread once in Run, then the
  // tick.
  void publishMemoryStatus(int64_t steadyNs);
  void publishMemoryStatus();
  // Main thread, the last step of the open pass: a core whose real user is not
  // root keeps only network administration and raw network access.
  void narrowCapabilitiesAfterOpen();
  // On the I/O thread, before it calls into a plug-in: applies the narrowing
  // the open pass asked of it, once. Elsewhere, or with none pending, nothing.
  void narrowIoThreadIfPending();

  // ---- members, in the order the process is laid out ------------------

  // Set once by Init before any other thread exists, read-only afterwards.
  // Key material: never logged.
  std::string machineId;
  // Threshold per log id; negative = unset (reads as 25). Written by the
  // configuration on the main thread, read without a lock by every logger.
  std::array<std::atomic<int32_t>, 256> logLevels;
  std::shared_ptr<Plugin> logPlugin;
  // Changed only by the main thread's passes; other threads use pluginList().
  std::vector<std::shared_ptr<Plugin>> plugins;
  std::vector<std::shared_ptr<Plugin>> failedPlugins;
  // Display names by plug-in id; {0, "core"} from construction. Changed only by
  // the main thread's load pass, read under logMutex by the line writer.
  std::unordered_map<uint32_t, std::string> pluginNames;

  boost::asio::io_context io;
  boost::asio::steady_timer housekeepingTimer;
  bool housekeepingArmed = false;  // I/O thread (and Run before the thread starts)
  std::atomic<bool> ioThreadRunning{false};  // set by Run while the I/O thread runs io
  boost::asio::generic::seq_packet_protocol::socket ipcSocket;
  std::deque<IpcPacket> ipcSendQueue;  // I/O thread only
  // Packets handed over by posting threads, in the order they were posted; the
  // I/O thread moves them to ipcSendQueue. One hand-over to the I/O context is
  // pending while ipcDrainPosted is set, however many packets wait.
  std::mutex ipcOutboxMutex;
  std::vector<IpcPacket> ipcOutbox;     // guarded by ipcOutboxMutex
  bool ipcDrainPosted = false;          // guarded by ipcOutboxMutex
  std::vector<IpcPacket> ipcDrainSpare;  // I/O thread only: the outbox's other half
  std::array<uint8_t, 65536> ipcReadBuffer{};
  uint64_t ipcReadFill = 0;
  // Set by adoptIpcSocket, cleared at the disconnect: what sendIpc reads on
  // posting threads instead of the socket, which belongs to the I/O thread.
  std::atomic<bool> ipcChannelOpen{false};
  // Packets accepted by sendIpc (under ipcOutboxMutex) and packets that have
  // left ipcSendQueue, written or dropped (I/O thread), in the same order; the
  // exit waits until the second catches up with the first.
  std::atomic<uint64_t> ipcPacketsAccepted{0};
  std::atomic<uint64_t> ipcPacketsDone{0};
  std::atomic<bool> ipcSendWaiter{false};  // set while waitForIpcSends waits
  std::mutex ipcSendWaitMutex;
  std::condition_variable ipcSendsDone;
  boost::asio::socket_base::message_flags ipcReadFlags = 0;  // out flags of the pending receive

  EventQueue eventQueue;
  // Cancelled identities and running search threads; stopped by RequestStop,
  // waited for by Run before the unload pass and by the destructor.
  SearchHandler search;

  const std::string exePath;
  std::string productName = "TolinSight";
  std::string productVersion = kProductVersion;
  // Written by the identity packet on the I/O thread under daemonMutex; other
  // threads read them through daemonIdentity().
  std::string daemonFile;
  std::string daemonVersion;
  mutable std::mutex daemonMutex;
  uint8_t logColours = 1;
  std::atomic<uint8_t> background{0};  // set by the I/O thread, read by every logger
  std::mutex logMutex;
  std::atomic<uint8_t> stopRequested{0};
  uint8_t memoryThrottlingEnabled = 1;
  std::atomic<uint8_t> throttling{0};  // written by the tick, read by posters
  // Set by the open pass of a core that is not root, cleared by the I/O thread
  // when it narrows its own capabilities.
  std::atomic<bool> ioNarrowPending{false};
  int64_t lowMemorySince = INT64_MAX;

 private:
  // Channel internals (ipc/), I/O thread: the framing and routing of `count`
  // newly received bytes; the sends of the head packet from `offset` on; after
  // one send of `chunk` bytes of which `sent` went out, the offset of the next
  // send (of the head, or 0 of the next packet once the head is done and
  // dropped), false when there is none to make; and the disconnect.
  void takeIpcPackets(std::size_t count);
  // Sends whole packets from the head of the queue, several per system call;
  // the number sent, 0 when the socket would block, -1 when the head failed.
  int sendWholeIpcPackets();
  void writeIpcChunk(uint64_t offset);
  bool advanceIpcWrite(const boost::system::error_code& error, std::size_t chunk, std::size_t sent,
                       uint64_t& offset);
  void disconnectIpc();
  // Takes `count` packets off the head of ipcSendQueue, written or dropped,
  // and tells a waiting exit.
  void popIpcHeads(size_t count);
  void noteIpcSendsDone();

  // Publishes `plugins` as the snapshot other threads read. Main thread.
  void publishPlugins();
  mutable std::mutex pluginSnapshotMutex;
  std::shared_ptr<const std::vector<std::shared_ptr<Plugin>>> pluginSnapshot;
};

// The process-wide core. Set by main (or a test) right after construction and
// before Init; valid until the destructor has finished. Null before that, and
// then logging does nothing.
DvrCore* core();
void setCore(DvrCore* instance);

// One post from plug-in code, counted while it runs. core() is the published
// core, or null once that core no longer takes plug-ins' posts: its destructor
// stops taking them after the last plug-in is released and waits for the posts
// in flight, so a thread a plug-in left running past its "Unload" finds a
// refusal instead of a core being destroyed.
class PluginPostScope {
 public:
  PluginPostScope();
  ~PluginPostScope();
  PluginPostScope(const PluginPostScope&) = delete;
  PluginPostScope& operator=(const PluginPostScope&) = delete;
  DvrCore* core() const { return core_; }

 private:
  DvrCore* core_ = nullptr;
};

}  // namespace tl::core
