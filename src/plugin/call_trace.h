// Which plug-in each of the core's threads is inside, kept by every call into
// a plug-in at the cost of a few stores to the thread's own memory, so that a
// crash report, the stall watchdog and the shutdown waits can name it.
//
// A PluginTrace is made for each plug-in and never freed: a record that names
// it can be read at any time (from a signal handler, or by the watchdog while
// the plug-in is being unloaded) without a dangling name.
#pragma once

#include <dvrcore/plugin_api.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace tl::core {

struct PluginTrace {
  char fileName[128];
  // Written by the dispatcher only; read by reports on any thread.
  std::atomic<uint64_t> deliveries{0};
  std::atomic<uint64_t> deliveryNs{0};  // measured only while the core logs at level 0
  std::atomic<uint64_t> longestNs{0};
  std::atomic<bool> timed{false};       // whether any delivery was measured
  PluginTrace* next = nullptr;          // every trace made, newest first (kept reachable)
};

// A new trace for a plug-in file, kept until the process ends.
PluginTrace* newPluginTrace(const std::string& fileName);

// Who made a thread, for reports.
enum class ThreadRole : uint8_t { other, main, io, worker, reader, search, watchdog };

// One thread's current call. Written only by its thread, read by anyone.
struct ThreadCall {
  std::atomic<PluginTrace*> plugin{nullptr};  // null outside plug-in code
  std::atomic<const char*> entry{nullptr};    // "OnEvent", "IOCTL 1", ...
  std::atomic<uint64_t> kind{0};              // a delivery's event: kind and source
  std::atomic<uint64_t> source{0};
  std::atomic<bool> delivery{false};
  std::atomic<uint64_t> serial{0};            // one more at every outermost call's start
  // What the thread waits for while it is not in a plug-in (shutdown waits).
  // Set with or without a plug-in: waiting for several (search calls).
  std::atomic<PluginTrace*> waitingFor{nullptr};
  std::atomic<const char*> waitingWhat{nullptr};
};

struct ThreadInfo {
  ThreadRole role = ThreadRole::other;
  PluginTrace* owner = nullptr;  // the plug-in a lent or search thread serves
  uintptr_t startedFrom = 0;     // the code that asked for the thread, where known
  ThreadCall call;
};

// This thread's info. Constant-initialised thread-local storage: no guard on
// access, and readable from a signal handler.
extern thread_local constinit ThreadInfo currentThreadInfo;
inline ThreadInfo& thisThread() { return currentThreadInfo; }
// Marks the calling thread as the core's and, for the main and I/O threads,
// publishes its call record to the watchdog.
void setThreadRole(ThreadRole role, PluginTrace* owner = nullptr);
// The published records of the main and I/O threads (null until set, and
// again once the I/O thread marks itself ThreadRole::other as it ends).
const ThreadCall* publishedCall(ThreadRole role);

// Marks the calling thread as inside `entry` of `plugin` for its lifetime;
// restores the previous state (a nested call) when it ends.
class EnteredCall {
 public:
  EnteredCall(PluginTrace* plugin, const char* entry, const EventParms* event = nullptr) noexcept {
    ThreadCall& call = thisThread().call;
    saved_ = call.plugin.load(std::memory_order_relaxed);
    savedEntry_ = call.entry.load(std::memory_order_relaxed);
    call.entry.store(entry, std::memory_order_relaxed);
    call.delivery.store(event != nullptr, std::memory_order_relaxed);
    if (event != nullptr) {
      call.kind.store(event->kind, std::memory_order_relaxed);
      call.source.store(event->source, std::memory_order_relaxed);
    }
    // A nested call (the log plug-in handed a record by a plug-in that logs
    // from its "Close") stays part of the outer one: the watchdog times the
    // outermost call, so the nested one must not look like its return.
    if (saved_ == nullptr)
      call.serial.store(call.serial.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    call.plugin.store(plugin, std::memory_order_release);
  }
  ~EnteredCall() {
    ThreadCall& call = thisThread().call;
    call.plugin.store(saved_, std::memory_order_release);
    call.entry.store(savedEntry_, std::memory_order_relaxed);
  }
  EnteredCall(const EnteredCall&) = delete;
  EnteredCall& operator=(const EnteredCall&) = delete;

 private:
  PluginTrace* saved_;
  const char* savedEntry_;
};

// Marks the calling thread as waiting for `what` of `plugin` for its lifetime.
class Waiting {
 public:
  Waiting(PluginTrace* plugin, const char* what) noexcept {
    ThreadCall& call = thisThread().call;
    call.waitingWhat.store(what, std::memory_order_relaxed);
    call.waitingFor.store(plugin, std::memory_order_release);
  }
  ~Waiting() {
    ThreadCall& call = thisThread().call;
    call.waitingFor.store(nullptr, std::memory_order_relaxed);
    call.waitingWhat.store(nullptr, std::memory_order_release);
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
};

// The plug-ins whose libraries were closed last, for a crash report: a thread
// a plug-in left running crashes once its library's code is unmapped.
struct ClosedLibrary {
  PluginTrace* plugin;
  int64_t closedNs;  // steady clock
};
inline constexpr size_t kClosedLibrariesKept = 4;
// The thread closing a library, just before it does (two at once may lose a note).
void noteLibraryClosing(PluginTrace* plugin, int64_t nowNs);
// Async-signal-safe: fills `out` with up to kClosedLibrariesKept, the latest
// first, and returns how many. No lock and no allocation.
size_t recentlyClosedLibraries(ClosedLibrary (&out)[kClosedLibrariesKept]);

// "N deliveries so far, T ms in all, longest L ms" (times when measured;
// "1 delivery" for one).
std::string describeDeliveries(const PluginTrace& plugin);

}  // namespace tl::core
