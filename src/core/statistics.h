// Process-wide statistics counters: incremented by the subsystems that see the
// traffic, read (and the marked ones reset) by the once-a-minute statistics
// line. Atomic, so any thread may add to them without a lock; the statistics
// line adds its remaining counters here.
#pragma once

#include <atomic>
#include <cstdint>

namespace tl::core {

struct StatsCounters {
  std::atomic<uint64_t> throttledVideo{0};  // live video dropped while throttling; reset by the line
  std::atomic<uint64_t> throttledAudio{0};  // live audio dropped while throttling; reset by the line
  std::atomic<uint64_t> memoryInUse{0};     // latest getHeapAlloc reading of the housekeeping tick
  std::atomic<uint64_t> ipcPacketsOut{0};   // packets accepted from plug-ins for the daemon; reset by the line
  std::atomic<uint64_t> ipcPacketsIn{0};    // daemon packets handed to plug-ins; reset by the line
  std::atomic<uint64_t> ipcBytesIn{0};      // bytes of those packets; reset by the line
};

inline StatsCounters statsCounters;

}  // namespace tl::core
