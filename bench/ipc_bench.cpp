// The daemon channel side by side with a bare socket, in the same run:
//   PluginToDaemon/Ours/<bytes>     a plug-in thread posts ipc events, the core
//                                   copies them and its I/O thread sends them;
//                                   a reader on the daemon's end counts packets
//   PluginToDaemon/RawPeer/<bytes>  send() in a loop on a SOCK_SEQPACKET
//                                   socketpair, the same reader on the other end
//   DaemonToPlugin/Ours/<bytes>     the daemon's end sends, the core's I/O thread
//                                   receives, frames, routes and calls "OnIpcResult"
//   DaemonToPlugin/RawPeer/<bytes>  the same sends, a bare recv() loop on the other end
//
// The core is a DvrCore in a scratch directory with the channel adopted on one
// end of a socketpair, its I/O thread reading as in the process, the bench
// plug-in (plugins/ipc.c) loaded and opened, and the dispatcher running.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/dvr_core.h"
#include "support/test_peer.h"
#include "ipc/ipc_packet.h"

namespace {

using namespace tl::core;
using namespace tl::core::bench;
namespace fs = std::filesystem;

using ReceivedFn = std::atomic<uint64_t>* (*)();
using IpcPostFn = uint32_t (*)(uint32_t size, uint32_t count);
constexpr uint32_t kPluginId = 0x40;  // ipc.c's id

std::pair<int, int> seqPacketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  return {fds[0], fds[1]};
}

// Counts the messages arriving on `fd` until the other end is shut down.
class Reader {
 public:
  explicit Reader(int fd)
      : thread_([this, fd] {
          std::vector<uint8_t> buffer(kIpcMaxPacket);
          while (recv(fd, buffer.data(), buffer.size(), 0) > 0) count.fetch_add(1, std::memory_order_release);
        }) {}
  ~Reader() { thread_.join(); }
  std::atomic<uint64_t> count{0};

 private:
  std::thread thread_;
};

// A packet for the bench plug-in of `size` bytes, header included.
std::vector<uint8_t> packetOf(uint32_t size) {
  std::vector<uint8_t> packet(size, 'x');
  const IpcHeader header{size, kPluginId << kIpcAddressIdShift, 100, 0};
  std::memcpy(packet.data(), &header, sizeof header);
  return packet;
}

void sendAll(int fd, const std::vector<uint8_t>& packet, uint32_t count, benchmark::State& state) {
  for (uint32_t i = 0; i < count; ++i)
    if (send(fd, packet.data(), packet.size(), 0) != static_cast<ssize_t>(packet.size()))
      state.SkipWithError("send failed");
}

// Packets per timed batch. A batch of 64 KiB packets stays below the 8 MiB of
// free heap the core keeps before it trims (events/block_cache.cpp): a plug-in
// that queues far more than that ahead of the daemon pays page faults for every
// packet copy once the backlog drains, which is the allocator, not the channel.
uint32_t batchFor(int64_t bytes) { return bytes >= 65536 ? 100 : bytes >= 16384 ? 400 : 5000; }


struct CoreRig {
  std::string dir;
  std::unique_ptr<DvrCore> core;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::thread ioThread;
  std::thread dispatcher;
  int daemonFd = -1;
  std::unique_ptr<Reader> daemonReader;  // what the core sends
  IpcPostFn post = nullptr;
  std::atomic<uint64_t>* pluginReceived = nullptr;

  void start() {
    dir = bench::makeScratchDirectory("dvrcore-bench");
    fs::create_directories(dir + "/plugins");
    const std::string plugin = dir + "/plugins/ipc.so";
    fs::copy_file(BENCH_IPC_PLUGIN, plugin);
    fs::current_path(dir);

    core = std::make_unique<DvrCore>(dir + "/dvrcore");
    setCore(core.get());
    core->log().setLevel(0, 100);  // quiet
    const auto [coreFd, otherFd] = seqPacketPair();
    daemonFd = otherFd;
    if (!core->adoptIpcSocket(coreFd)) throw std::runtime_error("adoptIpcSocket");
    work.emplace(core->io().get_executor());
    ioThread = std::thread([this] { core->io().run(); });
    boost::asio::post(core->io(), [this] { core->startIpcRead(); });
    // As Run does first: the memory status is the process's first data block,
    // and with it the allocator takes the settings the core chooses.
    core->publishMemoryStatus();
    core->loadPlugins();
    core->openPlugins();
    post = symbolOf<IpcPostFn>(plugin, "benchIpcPost");
    pluginReceived = symbolOf<ReceivedFn>(plugin, "benchIpcReceived")();
    daemonReader = std::make_unique<Reader>(daemonFd);
    dispatcher = std::thread([this] { core->runDispatcher(); });
  }

  void stop() {
    // The daemon's end going away reads as a disconnect: the core stops.
    shutdown(daemonFd, SHUT_RDWR);
    daemonReader.reset();
    close(daemonFd);
    core->RequestStop();
    dispatcher.join();
    core->closePlugins();
    core->unloadPlugins();
    work.reset();
    core->io().stop();
    ioThread.join();
    core.reset();
    setCore(nullptr);
    bench::removeScratchDirectory(dir);
  }
};

CoreRig rig;

// ---- plug-in to daemon --------------------------------------------------

void PluginToDaemonOurs(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  const uint32_t batch = batchFor(size);
  auto& count = rig.daemonReader->count;
  for (auto _ : state) {
    const uint64_t target = count.load() + batch;
    if (rig.post(size, batch) != 0) state.SkipWithError("the core refused packets");
    waitForCount(count, target);
  }
  reportRate(state, batch);
}

// The peer of both directions: raw sends on one end of a socketpair, a reader
// counting them on the other.
void RawSeqPacketPeer(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  const uint32_t batch = batchFor(size);
  const auto [sender, receiver] = seqPacketPair();
  const auto packet = packetOf(size);
  {
    Reader reader(receiver);
    for (auto _ : state) {
      const uint64_t target = reader.count.load() + batch;
      sendAll(sender, packet, batch, state);
      waitForCount(reader.count, target);
    }
    shutdown(sender, SHUT_RDWR);
  }
  close(sender);
  close(receiver);
  reportRate(state, batch);
}

// ---- daemon to plug-in --------------------------------------------------

void DaemonToPluginOurs(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  const uint32_t batch = batchFor(size);
  const auto packet = packetOf(size);
  auto& count = *rig.pluginReceived;
  for (auto _ : state) {
    const uint64_t target = count.load() + batch;
    sendAll(rig.daemonFd, packet, batch, state);
    waitForCount(count, target);
  }
  reportRate(state, batch);
}

}  // namespace

#define PER_SECOND UseRealTime()->Unit(benchmark::kMicrosecond)
BENCHMARK(PluginToDaemonOurs)->Name("PluginToDaemon/Ours")->Arg(64)->Arg(65536)->PER_SECOND;
BENCHMARK(RawSeqPacketPeer)->Name("PluginToDaemon/RawPeer")->Arg(64)->Arg(65536)->PER_SECOND;
BENCHMARK(DaemonToPluginOurs)->Name("DaemonToPlugin/Ours")->Arg(64)->Arg(16384)->PER_SECOND;
BENCHMARK(RawSeqPacketPeer)->Name("DaemonToPlugin/RawPeer")->Arg(64)->Arg(16384)->PER_SECOND;

int main(int argc, char** argv) { return tl::core::bench::runBenchmarks(argc, argv, rig); }
