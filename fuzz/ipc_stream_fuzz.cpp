// The daemon channel's receive side on any byte stream: the input is cut into
// receive chunks and each is handed to onIpcRead, the I/O thread's completion
// handler, exactly as a receive into the buffer's free part would. Three sink
// plug-ins are loaded (id 0x12 through "OnIpcResult", id 0x00 through the
// "IOCTL" fallback, and one without an id that must never be called); every
// packet routed to them is compared with this target's own framing of the
// stream: same packets, same order, same bytes, same counters, same leftover.
//
// Input layout:
//   byte 0          bits 0..2: n - 1, the number of chunk-size bytes (1..8)
//                   bits 3..4: the body is repeated 1, 8, 64 or 1,024 times
//                              (so packets of up to 65,536 bytes can complete)
//                   bits 5..7: s, the chunk sizes are shifted left by s
//   bytes 1..n      chunk sizes, used in turn; 0 = all that is left
//   the rest        the body
// A chunk never exceeds the buffer's free part, as a receive never asks for more.
// After kMaxTurns receives the rest of the stream comes in receives as large
// as the free part, so that a long stream of tiny receives stays fast.
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "core/dvr_core.h"
#include "support/test_peer.h"
#include "base/stats_counters.h"
#include "fuzz_support.h"
#include "ipc/ipc_packet.h"
#include "plugin/plugin.h"

using namespace tl::core;
using tl::core::fuzz::require;

namespace {

using TotalsFn = void (*)(uint64_t*, uint64_t*, uint64_t*);

struct Totals {
  uint64_t packets = 0, bytes = 0, hash = 0;
  bool operator==(const Totals&) const = default;
};

struct Sink {
  uint32_t id;  // the packet address's bits 20..27 that select it
  TotalsFn totals;
  Totals read() const {
    Totals t;
    totals(&t.packets, &t.bytes, &t.hash);
    return t;
  }
};

DvrCore* fuzzCore = nullptr;
std::vector<Sink> sinks;  // the two with an id; the one without aborts when called

constexpr size_t kMaxStream = 256 * 1024;
constexpr size_t kMaxTurns = 2048;

void hashInto(Totals& t, const uint8_t* bytes, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) t.hash = (t.hash ^ bytes[i]) * 1099511628211ull;
  ++t.packets;
  t.bytes += length;
}

// This target's framing of the stream: what the core must have routed.
struct Model {
  std::vector<uint8_t> pending;
  std::vector<Totals> expected;  // per sink
  bool stop = false;

  void receive(const uint8_t* chunk, size_t size) {
    pending.insert(pending.end(), chunk, chunk + size);
    while (pending.size() >= 16) {
      const IpcHeader header = readIpcHeader(pending.data());
      if (header.length < 16 || header.length > 65536) {
        pending.clear();
        return;
      }
      if (header.length > pending.size()) return;
      if (header.type == kIpcTypeStop) {
        stop = true;
      } else if (header.type != kIpcTypeIdentity) {
        for (size_t i = 0; i < sinks.size(); ++i)
          if (((header.address >> 20) & 0xFF) == sinks[i].id) hashInto(expected[i], pending.data(), header.length);
      }
      pending.erase(pending.begin(), pending.begin() + header.length);
    }
  }
};

void installSink(const std::string& dir, const char* name) {
  std::filesystem::copy_file(std::string(FUZZ_PLUGIN_DIR) + "/" + name + ".so", dir + "/plugins/" + name + ".so");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string dir = tl::core::fuzz::enterScratchDirectory();
  std::filesystem::create_directory(dir + "/plugins");
  for (const char* name : {"ipc_sink_12", "ipc_sink_00", "ipc_sink_none"}) installSink(dir, name);
  fuzzCore = new DvrCore(dir + "/dvrcore");
  setCore(fuzzCore);
  for (uint32_t id = 0; id < 256; ++id) fuzzCore->log().setLevel(id, 101);  // quiet
  fuzzCore->loadPlugins();
  for (const auto& failed : TestPeer::failedPlugins(*fuzzCore))
    std::fprintf(stderr, "ipc_stream_fuzz: %s: %s\n", failed->fileName().c_str(), failed->errorText().c_str());
  for (const auto& plugin : TestPeer::plugins(*fuzzCore)) {
    const auto totals = reinterpret_cast<TotalsFn>(dlsym(plugin->library(), "FuzzSinkTotals"));
    require(totals != nullptr);
    if (plugin->address() != DVR_ADDRESS_CORE)
      sinks.push_back({plugin->logId(), totals});
  }
  require(TestPeer::plugins(*fuzzCore).size() == 3 && sinks.size() == 2);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  DvrCore& core = *fuzzCore;
  const size_t n = (data[0] & 7u) + 1;
  if (size < 1 + n) return 0;
  static constexpr size_t kRepeats[] = {1, 8, 64, 1024};
  const size_t repeats = kRepeats[(data[0] >> 3) & 3u];
  const unsigned shift = data[0] >> 5;
  const uint8_t* sizes = data + 1;
  const std::vector<uint8_t> body(data + 1 + n, data + size);
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < repeats && stream.size() < kMaxStream; ++i)
    stream.insert(stream.end(), body.begin(), body.end());
  stream.resize(std::min(stream.size(), kMaxStream));

  TestPeer::ipcReadFill(core) = 0;
  Model model;
  std::vector<Totals> before;
  for (const auto& sink : sinks) before.push_back(sink.read());
  model.expected = before;
  const uint64_t packetsBefore = statsCounters.ipcPacketsIn.load(), bytesBefore = statsCounters.ipcBytesIn.load();

  size_t at = 0;
  for (size_t turn = 0; at < stream.size(); ++turn) {
    const size_t free = TestPeer::ipcReadBuffer(core).size() - TestPeer::ipcReadFill(core);
    require(free > 0);
    size_t chunk = size_t{sizes[turn % n]} << shift;
    if (chunk == 0 || turn >= kMaxTurns) chunk = stream.size() - at;
    chunk = std::min({chunk, stream.size() - at, free});
    std::memcpy(TestPeer::ipcReadBuffer(core).data() + TestPeer::ipcReadFill(core), stream.data() + at, chunk);
    core.onIpcRead({}, chunk);
    model.receive(stream.data() + at, chunk);
    at += chunk;
    // What stays buffered is the start of one incomplete packet, byte for byte.
    require(TestPeer::ipcReadFill(core) == model.pending.size());
    require(std::equal(model.pending.begin(), model.pending.end(), TestPeer::ipcReadBuffer(core).begin()));
  }

  // Every packet for a sink reached it, in order and unchanged, and the
  // counters count exactly those.
  uint64_t routedPackets = 0, routedBytes = 0;
  for (size_t i = 0; i < sinks.size(); ++i) {
    const Totals got = sinks[i].read();
    require(got == model.expected[i]);
    routedPackets += got.packets - before[i].packets;
    routedBytes += got.bytes - before[i].bytes;
  }
  require(statsCounters.ipcPacketsIn.load() - packetsBefore == routedPackets);
  require(statsCounters.ipcBytesIn.load() - bytesBefore == routedBytes);
  require(core.isStopRequested() == model.stop);

  // Each receive started one more on a core without a socket; its completion
  // (a failed receive: the disconnect path) is run and the stop it requests is
  // taken back, so every input starts from the same state.
  core.io().poll();
  core.io().restart();
  TestPeer::clearStop(core);
  return 0;
}
