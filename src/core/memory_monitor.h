// Memory readings of the memory monitor. The decisions and the status event
// are DvrCore::checkMemory and DvrCore::publishMemoryStatus (memory_monitor.cpp).
// Safe on any thread; in the process they run on the I/O thread's tick.
#pragma once

#include <cstdint>

namespace tl::core {

// The process's resident memory in bytes, from "/proc/self/statm"; 0 when it
// cannot be read, which never counts as over the limit.
uint64_t getHeapAlloc();
// The same reading from a statm-format file at `path` (the resident set is
// its second number, in pages).
uint64_t readResidentBytes(const char* path);

// The limit above which the core throttles: 80 % of RAM rounded down to a
// multiple of 80 bytes, and 190 MiB below 512 MiB of RAM or when the system
// does not say how much it has.
inline constexpr uint64_t kSmallMachineMemoryLimit = 199'229'440;
uint64_t memoryLimitForRam(uint64_t totalRamBytes);
uint64_t computeMemoryLimit();

// The soft stack-size limit as the system returns it; unlimited reads as -1.
int64_t readStackLimit();

}  // namespace tl::core
