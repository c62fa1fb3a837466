// The two clocks of the core, read in nanoseconds: the monotonic (steady)
// clock for periods and timings, the real-time (wall) clock for what people read.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace tl::core {

inline int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The monotonic clock at the resolution of the kernel's tick (a few ms), read
// without a hardware counter: for periods of seconds checked very often.
inline int64_t steadyCoarseNowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

inline int64_t wallNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tl::core
