// Process-wide statistics counters: incremented by the subsystems that see the
// traffic, read (and the marked ones reset) by the once-a-minute statistics
// line. Atomic, so any thread may add to them without a lock; an increment
// that lands between the line's read and its reset is lost, which diagnostics
// accept.
#pragma once

#include <atomic>
#include <cstdint>

namespace tl::core {

struct StatsCounters {
  std::atomic<uint64_t> ipcPacketsOut{0};      // packets accepted for the daemon; reset by the line
  std::atomic<uint64_t> ipcPacketsIn{0};       // daemon packets handed to a plug-in; reset by the line
  std::atomic<uint64_t> ipcBytesIn{0};         // their bytes; reset by the line
  std::atomic<uint64_t> searchRequests{0};     // requests fanned out (or with no provider); reset by the line
  std::atomic<uint64_t> searchCancels{0};      // cancel events other than queries; reset by the line
  std::atomic<uint64_t> searchResults{0};      // results admitted; reset by the line
  std::atomic<uint64_t> searchResultBytes{0};  // their data bytes; reset by the line
  std::atomic<uint64_t> throttledVideo{0};     // live video dropped while throttling; reset by the line
  std::atomic<uint64_t> throttledAudio{0};     // live audio dropped while throttling; reset by the line
  std::atomic<uint64_t> deviceCount{0};        // nothing adds to it: always 0
  std::atomic<uint64_t> memoryInUse{0};        // latest getHeapAlloc reading of the housekeeping tick
  std::atomic<uint64_t> previousMemoryInUse{0};  // memoryInUse as the last line saw it
};

inline StatsCounters statsCounters;

}  // namespace tl::core
