// The status document side by side with a bare durable write, in the same run:
//   StatusWrite/Ours       writeStatus with 16 hosted plug-ins: the document
//                          built, published as a config event (the dispatcher
//                          runs) and stored as "core.xml" through the file store
//   StatusWrite/BarePeer   the same stored bytes written synchronously to a side
//                          file, renamed into place, and the directory flushed
// Both write into the same scratch directory on the disk /tmp is on.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/status_document.h"
#include "bench_support.h"
#include "core/dvr_core.h"
#include "support/test_peer.h"

namespace {

using namespace tl::core;
namespace fs = std::filesystem;

constexpr int kPlugins = 16;

struct CoreRig {
  std::string dir;
  std::unique_ptr<DvrCore> core;
  std::thread dispatcher;
  std::vector<PluginStatus> loaded;

  void start() {
    dir = bench::makeScratchDirectory("dvrcore-bench");
    fs::current_path(dir);  // the status document is stored in the working directory
    core = std::make_unique<DvrCore>(dir + "/dvrcore");
    setCore(core.get());
    core->log().setLevel(0, 100);
    TestPeer::channel(*core).setDaemonIdentity("tolind", "26.0.1.0");
    for (int i = 0; i < kPlugins; ++i) {
      PluginStatus plugin;
      plugin.address = static_cast<uint64_t>(0x10 + i) << 16;
      plugin.fileName = "camera" + std::to_string(i) + ".so";
      plugin.loadTimeNs = (3 + i) * 1'000'000;
      plugin.openTimeNs = (5 + i) * 1'000'000;
      loaded.push_back(plugin);
    }
    dispatcher = std::thread([this] { core->runDispatcher(); });
  }

  void stop() {
    core->RequestStop();
    dispatcher.join();
    core.reset();
    setCore(nullptr);
    bench::removeScratchDirectory(dir);
  }
};

CoreRig rig;

void StatusWriteOurs(benchmark::State& state) {
  const std::vector<PluginStatus> failed;
  for (auto _ : state) rig.core->writeStatus(rig.loaded, failed);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void StatusWriteBarePeer(benchmark::State& state) {
  rig.core->writeStatus(rig.loaded, {});
  std::stringstream stored;
  stored << std::ifstream(kCoreFileName).rdbuf();
  const std::string bytes = stored.str();
  if (bytes.empty()) state.SkipWithError("no status document");
  for (auto _ : state) {
    const int fd = open("peer.xml.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      state.SkipWithError("write");
    close(fd);
    std::rename("peer.xml.tmp", "peer.xml");
    const int dirFd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fsync(dirFd);
    close(dirFd);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

BENCHMARK(StatusWriteOurs)->Name("StatusWrite/Ours")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(StatusWriteBarePeer)->Name("StatusWrite/BarePeer")->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return tl::core::bench::runBenchmarks(argc, argv, rig); }
