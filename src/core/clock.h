// The two clocks of the core, read in nanoseconds: the monotonic (steady)
// clock for periods and timings, the real-time (wall) clock for what people read.
#pragma once

#include <chrono>
#include <cstdint>

namespace tl::core {

inline int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline int64_t wallNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tl::core
