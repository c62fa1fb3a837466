// The event path and the log call side by side with what an engineer would
// otherwise pick, in the same run:
//   FanOut/Ours/<bytes>      one plug-in thread posts, the dispatcher delivers to
//                            four subscribing plug-ins (real .so copies of sink.c)
//   FanOut/ZmqPeer/<bytes>   ZeroMQ inproc PUSH to one PULL thread calling four callbacks
//   FrameLatency/Ours        2,000 frames/s of 64 KiB, post to the first "OnEvent"
//   FrameLatency/CondvarPeer the same paced load through mutex + condition variable + deque
//   LogLine/Ours             logMessage to a file on fd 1, dispatcher running, LogPI loaded
//   LogLine/SpdlogPeer       spdlog's colour stdout sink writing to the same kind of file
//
// The core runs in a scratch directory laid out as on the device, with the
// dispatcher on a thread of its own for the whole run.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/dvr_core.h"
#include "events/block_cache.h"
#include "events/data_block.h"
#include "support/test_peer.h"
#include "log/log.h"
#include "plugin/plugin.h"

namespace {

using namespace tl::core;
using namespace tl::core::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSubscribers = 4;
constexpr int kLatencySlots = 1 << 16;

// The layout of sink.c's statistics.
struct SinkStats {
  std::atomic<uint64_t> received;
  uint64_t latencyNs[kLatencySlots];
};
using SinkStatsFn = SinkStats* (*)();
using BenchPostFn = uint32_t (*)(uint64_t kind, uint32_t size, uint32_t count, int stamp);

uint64_t nowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// The core with four subscribers, the poster and LogPI, and its dispatcher.
struct CoreRig {
  std::string dir;
  std::unique_ptr<DvrCore> core;
  std::thread dispatcher;
  std::vector<SinkStats*> sinks;  // in list order: sinks[0] has every event first
  BenchPostFn post = nullptr;

  void start() {
    dir = bench::makeScratchDirectory("dvrcore-bench");
    fs::create_directories(dir + "/plugins");
    for (int i = 1; i <= kSubscribers; ++i)
      fs::copy_file(BENCH_SINK_PLUGIN, dir + "/plugins/sink" + std::to_string(i) + ".so");
    fs::copy_file(BENCH_SINK_PLUGIN, dir + "/plugins/poster.so");
    fs::copy_file(LOGPI_PLUGIN, dir + "/plugins/LogPI.so");
    fs::current_path(dir);  // LogPI keeps its file in the working directory

    core = std::make_unique<DvrCore>(dir + "/dvrcore");
    setCore(core.get());
    core->log().setLevel(0, 100);  // quiet, except where a figure logs
    core->loadLogPlugin();
    core->loadPlugins();
    core->openPlugins();
    for (const auto& plugin : TestPeer::plugins(*core)) {
      const std::string path = dir + "/plugins/" + plugin->fileName();
      if (plugin->fileName().rfind("sink", 0) == 0) sinks.push_back(symbolOf<SinkStatsFn>(path, "benchSinkStats")());
      if (plugin->fileName() == "poster.so") post = symbolOf<BenchPostFn>(path, "benchPost");
    }
    if (sinks.size() != kSubscribers || post == nullptr) throw std::runtime_error("bench plug-ins missing");
    dispatcher = std::thread([this] { core->runDispatcher(); });
  }

  void stop() {
    core->RequestStop();
    dispatcher.join();
    core->closePlugins();
    core->unloadPlugins();
    core.reset();
    setCore(nullptr);
    bench::removeScratchDirectory(dir);
  }
};

CoreRig rig;

uint32_t batchFor(int64_t bytes) { return bytes >= 65536 ? 1000 : 10000; }


// ---- fan-out rate -------------------------------------------------------

void FanOutOurs(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  const uint32_t batch = batchFor(size);
  auto& last = rig.sinks.back()->received;
  for (auto _ : state) {
    const uint64_t target = last.load() + batch;
    if (rig.post(DVR_KIND_VIDEO, size, batch, 0) != 0) state.SkipWithError("the core refused events");
    waitForCount(last, target);
  }
  reportRate(state, batch);
}

// The same with every data block going back to the C library when freed.
void FanOutWithoutReuse(benchmark::State& state) {
  setBlockReuse(false);
  FanOutOurs(state);
  setBlockReuse(true);
}

std::atomic<uint64_t> peerCalls[kSubscribers];
int peerCallback(int slot, const void* data, size_t size) {
  benchmark::DoNotOptimize(data);
  benchmark::DoNotOptimize(size);
  peerCalls[slot].fetch_add(1, std::memory_order_relaxed);
  return 0;
}
int (*const peerCallbacks[kSubscribers])(int, const void*, size_t) = {peerCallback, peerCallback, peerCallback,
                                                                      peerCallback};

void FanOutZmqPeer(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const uint32_t batch = batchFor(static_cast<int64_t>(size));
  void* context = zmq_ctx_new();
  void* push = zmq_socket(context, ZMQ_PUSH);
  void* pull = zmq_socket(context, ZMQ_PULL);
  zmq_bind(pull, "inproc://fanout");
  zmq_connect(push, "inproc://fanout");
  std::atomic<uint64_t> received{0};
  std::thread receiver([&] {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    while (zmq_msg_recv(&msg, pull, 0) >= 0) {
      for (auto* callback : peerCallbacks) callback(0, zmq_msg_data(&msg), zmq_msg_size(&msg));
      received.fetch_add(1, std::memory_order_release);
    }
    zmq_msg_close(&msg);
    zmq_close(pull);
  });
  std::vector<uint8_t> buffer(size);
  for (auto _ : state) {
    const uint64_t target = received.load() + batch;
    for (uint32_t i = 0; i < batch; ++i) zmq_send(push, buffer.data(), size, 0);
    waitForCount(received, target);
  }
  reportRate(state, batch);
  zmq_close(push);
  zmq_ctx_shutdown(context);  // ends the receiver's wait
  receiver.join();
  zmq_ctx_term(context);
}

// ---- frame latency ------------------------------------------------------

constexpr uint32_t kFrameBytes = 65536;
constexpr auto kFramePeriod = std::chrono::microseconds(500);  // 2,000 frames/s
constexpr uint32_t kFramesPerRun = 6000;                       // 3 s

void reportPercentiles(benchmark::State& state, std::vector<uint64_t>& ns) {
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    return static_cast<double>(ns[std::min(ns.size() - 1, static_cast<size_t>(q * static_cast<double>(ns.size())))]) /
           1000.0;
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["p999_us"] = at(0.999);
}

// Runs `send` once per frame period for kFramesPerRun frames.
template <typename Send>
void paced(Send send) {
  auto next = Clock::now();
  for (uint32_t i = 0; i < kFramesPerRun; ++i) {
    next += kFramePeriod;
    std::this_thread::sleep_until(next);
    send();
  }
}

void FrameLatencyOurs(benchmark::State& state) {
  SinkStats& first = *rig.sinks.front();
  std::vector<uint64_t> ns;
  for (auto _ : state) {
    const uint64_t from = first.received.load();
    paced([] { rig.post(DVR_KIND_VIDEO, kFrameBytes, 1, 1); });
    waitForCount(first.received, from + kFramesPerRun);
    for (uint64_t n = from; n < from + kFramesPerRun; ++n) ns.push_back(first.latencyNs[n % kLatencySlots]);
  }
  reportPercentiles(state, ns);
}

// The bare hand-off: a copy of each frame queued under a mutex, the consumer
// woken for each one, four callbacks per frame, the first noting the latency.
void FrameLatencyCondvarPeer(benchmark::State& state) {
  struct Frame {
    uint8_t* bytes;
    uint64_t postedNs;
  };
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Frame> queue;
  bool done = false;
  std::vector<uint64_t> ns;
  ns.reserve(kFramesPerRun * 8);
  std::atomic<uint64_t> received{0};
  std::thread consumer([&] {
    for (;;) {
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return done || !queue.empty(); });
      if (queue.empty()) return;
      const Frame frame = queue.front();
      queue.pop_front();
      lock.unlock();
      ns.push_back(nowNs() - frame.postedNs);
      for (auto* callback : peerCallbacks) callback(0, frame.bytes, kFrameBytes);
      std::free(frame.bytes);
      received.fetch_add(1, std::memory_order_release);
    }
  });
  std::vector<uint8_t> source(kFrameBytes);
  for (auto _ : state) {
    const uint64_t target = received.load() + kFramesPerRun;
    paced([&] {
      const uint64_t posted = nowNs();
      auto* copy = static_cast<uint8_t*>(std::malloc(kFrameBytes));
      std::memcpy(copy, source.data(), kFrameBytes);
      {
        std::lock_guard lock(mutex);
        queue.push_back({copy, posted});
      }
      wake.notify_one();
    });
    waitForCount(received, target);
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  wake.notify_one();
  consumer.join();
  reportPercentiles(state, ns);
}

// ---- log lines ----------------------------------------------------------

constexpr uint32_t kLinesPerBatch = 2000;

// Points fd 1 at a fresh file for the length of one figure.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string& path) {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

void LogLineOurs(benchmark::State& state) {
  StdoutToFile redirect(rig.dir + "/ours.out");
  rig.core->log().setLevel(0, -1);  // the default threshold
  uint64_t frame = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kLinesPerBatch; ++i)
      logMessage(25, "camera {} frame {} of {:L} bytes stored", 3, ++frame, 65536);
    // The lines are only done once LogPI has had them. Looked at now and then:
    // a waiter spinning on the queue's mutex would slow the dispatcher it waits for.
    for (;;) {
      if (TestPeer::queue(*rig.core).size() == 0) break;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  rig.core->log().setLevel(0, 100);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLinesPerBatch);
}

void LogLineSpdlogPeer(benchmark::State& state) {
  StdoutToFile redirect(rig.dir + "/peer.out");
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::always);
  spdlog::logger logger("camera", sink);
  uint64_t frame = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kLinesPerBatch; ++i) logger.info("camera {} frame {} of {:L} bytes stored", 3, ++frame, 65536);
  }
  logger.flush();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLinesPerBatch);
}

}  // namespace

BENCHMARK(FanOutOurs)->Name("FanOut/Ours")->Arg(0)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(FanOutWithoutReuse)
    ->Name("FanOut/OursWithoutReuse")
    ->Arg(1024)
    ->Arg(65536)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(FanOutZmqPeer)
    ->Name("FanOut/ZmqPeer")
    ->Arg(0)
    ->Arg(1024)
    ->Arg(65536)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(FrameLatencyOurs)->Name("FrameLatency/Ours")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(FrameLatencyCondvarPeer)
    ->Name("FrameLatency/CondvarPeer")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(LogLineOurs)->Name("LogLine/Ours")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(LogLineSpdlogPeer)->Name("LogLine/SpdlogPeer")->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return tl::core::bench::runBenchmarks(argc, argv, rig); }
