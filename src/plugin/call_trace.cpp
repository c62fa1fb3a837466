/*
 * Keeps the process-wide records that reports read: each thread's info, the published call records
 * of the main and I/O threads, a list of every plug-in trace, and a small ring of the libraries
 * closed last. Writers use plain atomic stores and readers (crash reports, the watchdog, a signal
 * handler) load without a lock. noteLibraryClosing fills a slot before it raises the count with
 * release, so recentlyClosedLibraries, which acquires the count, sees the slots it counts.
 */
#include "plugin/call_trace.h"

#include <fmt/format.h>

#include <cstring>

namespace tl::core {

thread_local constinit ThreadInfo currentThreadInfo;

namespace {
// Every trace made: they stay reachable until the process ends.
std::atomic<PluginTrace*> allTraces{nullptr};
std::atomic<const ThreadCall*> mainCall{nullptr};
std::atomic<const ThreadCall*> ioCall{nullptr};

// A ring of the last libraries closed; `closings` counts every note.
struct ClosedSlot {
  std::atomic<PluginTrace*> plugin{nullptr};
  std::atomic<int64_t> closedNs{0};
};
ClosedSlot closedSlots[kClosedLibrariesKept];
std::atomic<uint64_t> closings{0};
}  // namespace

// Note n goes into slot n % 4, so the fifth note (n = 4) overwrites slot 0, the oldest; the count
// is raised only after the slot is filled.
void noteLibraryClosing(PluginTrace* plugin, int64_t nowNs) {
  const uint64_t n = closings.load(std::memory_order_relaxed);
  ClosedSlot& slot = closedSlots[n % kClosedLibrariesKept];
  slot.closedNs.store(nowNs, std::memory_order_relaxed);
  slot.plugin.store(plugin, std::memory_order_relaxed);
  closings.store(n + 1, std::memory_order_release);
}

// Walks back from the newest note: with n = 6 it reads slots 1, 0, 3, 2 (notes 6, 5, 4, 3); with n
// = 2 only slots 1 and 0.
size_t recentlyClosedLibraries(ClosedLibrary (&out)[kClosedLibrariesKept]) {
  const uint64_t n = closings.load(std::memory_order_acquire);
  size_t count = 0;
  for (uint64_t k = 0; k < n && k < kClosedLibrariesKept; ++k) {
    const ClosedSlot& slot = closedSlots[(n - 1 - k) % kClosedLibrariesKept];
    out[count++] = {slot.plugin.load(std::memory_order_relaxed), slot.closedNs.load(std::memory_order_relaxed)};
  }
  return count;
}

PluginTrace* newPluginTrace(const std::string& fileName) {
  auto* trace = new PluginTrace;  // kept: see the header
  // The name is cut to 127 characters and terminated by hand, since strncpy writes no terminator
  // when the source fills the copy.
  std::strncpy(trace->fileName, fileName.c_str(), sizeof trace->fileName - 1);
  trace->fileName[sizeof trace->fileName - 1] = '\0';
  trace->next = allTraces.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads the current head into trace->next, so the loop
  // retries until the new trace links to the head it replaces; release publishes the name with it.
  while (!allTraces.compare_exchange_weak(trace->next, trace, std::memory_order_release, std::memory_order_relaxed)) {
  }
  return trace;
}

void setThreadRole(ThreadRole role, PluginTrace* owner) {
  ThreadInfo& self = thisThread();
  const ThreadRole before = self.role;
  self.role = role;
  self.owner = owner;
  // Only the main and I/O roles are published, and only the I/O record is withdrawn when its
  // thread takes another role.
  if (role == ThreadRole::main) mainCall.store(&self.call, std::memory_order_release);
  if (role == ThreadRole::io) ioCall.store(&self.call, std::memory_order_release);
  if (before == ThreadRole::io && role != ThreadRole::io) ioCall.store(nullptr, std::memory_order_release);
}

const ThreadCall* publishedCall(ThreadRole role) {
  if (role == ThreadRole::main) return mainCall.load(std::memory_order_acquire);
  if (role == ThreadRole::io) return ioCall.load(std::memory_order_acquire);
  return nullptr;
}

std::string describeDeliveries(const PluginTrace& plugin) {
  const uint64_t n = plugin.deliveries.load(std::memory_order_relaxed);
  const char* noun = n == 1 ? "delivery" : "deliveries";
  // Times appear only once a delivery was measured; nanoseconds are cut to whole milliseconds, so
  // 1,999,999 ns reads as 1 ms.
  if (!plugin.timed.load(std::memory_order_relaxed)) return fmt::format("{} {} so far", n, noun);
  return fmt::format("{} {} so far, {} ms in all, longest {} ms", n, noun,
                     plugin.deliveryNs.load(std::memory_order_relaxed) / 1'000'000,
                     plugin.longestNs.load(std::memory_order_relaxed) / 1'000'000);
}

}  // namespace tl::core
