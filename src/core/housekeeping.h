// State of the 250 ms housekeeping tick, created on its first run. Touched only
// by the tick (I/O thread), or by a test that drives housekeep() directly.
#pragma once

#include <cstdint>

namespace tl::core {

struct HousekeepingState {
  bool started = false;
  int64_t lastCheckSteadyNs = 0;  // steady time of the last memory check
  int64_t lastCheckWallNs = 0;    // wall time of the last memory check
  uint64_t memoryLimit = 0;       // bytes; a reading above it throttles
  int64_t stackLimit = 0;         // soft stack limit; unlimited is -1
};

inline constexpr int64_t kHousekeepingPeriodNs = 250'000'000;

}  // namespace tl::core
