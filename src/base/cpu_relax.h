// A spin-wait hint for loops that watch memory another core is about to write.
#pragma once

namespace tl::core {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace tl::core
