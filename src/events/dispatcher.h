// The dispatcher's loop state, lent to the statistics step, which reads it and
// resets the counters marked "reset" when it writes a line. Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace tl::core {

struct DispatcherState {
  int64_t lastStatisticsTime = 0;  // steady ns of the last statistics line
  uint32_t eventsTaken = 0;        // reset with each line
  uint32_t idleWakeups = 0;        // one-second waits without an event; reset with each line
  uint64_t queueDepth = 0;         // records left after the last take; 0 after an idle wake-up
  uint64_t logDeliveryMicros = 0;  // time spent delivering live log events; reset with each line
  // Scratch of the statistics step, reused from line to line: the holders of
  // the most references, {log id, count}, and the text built from them.
  std::array<std::pair<uint32_t, uint32_t>, 6> top{};
  size_t topCount = 0;
  std::string topText;
};

// Longest wait for an event, and the delivery time above which a delivery is
// reported (strictly longer) when the core logs at level 0.
inline constexpr int64_t kDispatchPeriodNs = 1'000'000'000;
inline constexpr int64_t kSlowDeliveryNs = 5'000'000;
// How long a dispatcher that runs out of events watches for the next one
// before it sleeps, and the gap between events below which it does so.
inline constexpr int64_t kDispatchPollNs = 20'000;
inline constexpr int64_t kDenseGapNs = 50'000;
// Most records the dispatcher takes from the queue under one lock.
inline constexpr size_t kTakeBatch = 32;

}  // namespace tl::core
