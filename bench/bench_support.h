// What the benchmark programs share: finding a bench plug-in's own functions,
// waiting for a count, reporting a rate, a scratch directory (made and removed)
// and the main loop around a core set up once per program.
#pragma once

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace tl::core::bench {

// `name` in the copy of the library at `path` that the core has loaded. The
// core opened it with local scope; this only finds that copy.
template <typename Fn>
Fn symbolOf(const std::string& path, const char* name) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) throw std::runtime_error("not loaded: " + path);
  auto fn = reinterpret_cast<Fn>(dlsym(handle, name));
  dlclose(handle);
  if (fn == nullptr) throw std::runtime_error(std::string("no ") + name + " in " + path);
  return fn;
}

// Until `count` reaches `target`. Sleeps rather than spins: on two cores a
// spinning waiter would take turns from the threads that do the work.
inline void waitForCount(const std::atomic<uint64_t>& count, uint64_t target) {
  while (count.load(std::memory_order_acquire) < target) std::this_thread::sleep_for(std::chrono::microseconds(20));
}

// Items and bytes of `perIteration` items of state.range(0) bytes each.
inline void reportRate(benchmark::State& state, uint32_t perIteration) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * perIteration);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * perIteration * state.range(0));
}

// A fresh directory under /tmp whose name starts with `prefix`.
inline std::string makeScratchDirectory(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

// Leaves the scratch directory `dir`, the rig's working directory, and
// removes it with everything in it.
inline void removeScratchDirectory(const std::string& dir) {
  std::filesystem::current_path("/");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// The main of a benchmark program whose figures share one rig (start/stop).
template <typename Rig>
int runBenchmarks(int argc, char** argv, Rig& rig) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  rig.start();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rig.stop();
  return 0;
}

}  // namespace tl::core::bench
