// The daemon channel of the real dvrcore: the test holds the daemon's end of a
// real SOCK_SEQPACKET socketpair and probe plug-ins answer on the other side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "ipc/ipc_packet.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using test::ipcPacket;

// A packet of `size` bytes for plug-in id 0x12 whose payload bytes depend on `seed`.
std::string patterned(size_t size, uint32_t seed) {
  std::string payload(size - 16, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13 + seed);
  return ipcPacket(0x12u << kIpcAddressIdShift, 100, payload, seed);
}

// What the probe posts as its packet k of `size` bytes (see postPacket in probe.c).
std::string probePacket(uint32_t size, uint32_t k, uint32_t address) {
  std::string bytes(size, '\0');
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + k * 7);
  const uint32_t header[4] = {size, address, 0x100, k};
  std::memcpy(bytes.data(), header, sizeof header);
  return bytes;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
  return n;
}

struct Probe {
  std::string stem, settings, variant = "probe_full";
};

// The real core in a device layout, on a channel held by the test.
class IpcProcess {
 public:
  explicit IpcProcess(const std::vector<Probe>& probes, const std::string& first = "") {
    for (const auto& probe : probes) layout.addProbe("plugins", probe.stem + ".so", probe.variant, probe.settings);
    // What the daemon sends before the core starts is read at the first receive.
    if (!first.empty()) daemon.send(first);
    core = std::make_unique<test::CoreProcess>(std::vector<std::string>{"3"}, layout.binary(), layout.dir(),
                                               daemon.coreEnd());
  }
  // True once `stem` has journaled `line`.
  bool waitFor(const std::string& stem, const std::string& line, std::chrono::milliseconds timeout = 20s) {
    for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
      const auto lines = layout.journal(stem);
      if (std::find(lines.begin(), lines.end(), stem + " " + line) != lines.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<std::string> journal(const std::string& stem) const {
    std::vector<std::string> lines;
    for (const auto& line : layout.journal(stem)) lines.push_back(line.substr(stem.size() + 1));
    return lines;
  }

  test::DeviceLayout layout;
  test::DaemonSocket daemon;
  std::unique_ptr<test::CoreProcess> core;
};

TEST(IpcProcess, DaemonPacketsAreFramedAndEchoedByteExact) {
  IpcProcess p({Probe{"echo", "id=0x00120000\nipcecho=1\n"}});
  ASSERT_TRUE(p.waitFor("echo", "Open"));
  const std::string a = patterned(20, 1), b = patterned(30, 2), c = patterned(40, 3), d = patterned(65536, 4),
                    e = patterned(24, 5), f = patterned(17, 6);
  std::string tooLong = patterned(16, 0), zero = patterned(16, 0);
  tooLong.replace(0, 4, "\x01\x00\x01\x00"s);
  zero.replace(0, 4, "\x00\x00\x00\x00"s);
  for (const auto& message : {a + b, c.substr(0, 10), c.substr(10), d, tooLong, e, zero, f})
    ASSERT_TRUE(p.daemon.send(message));
  for (const auto& expected : {a, b, c, d, e, f}) {
    const auto echoed = p.daemon.receivePacket(10s);
    ASSERT_TRUE(echoed) << expected.size();
    EXPECT_EQ(*echoed, expected) << expected.size();
  }
  kill(p.core->pid(), SIGTERM);
  EXPECT_EQ(p.core->wait(20s), 0);
  EXPECT_EQ(count(p.core->out(), "bad ipc packet length"), 2u) << p.core->out();
}

TEST(IpcProcess, PluginPacketsReachTheDaemonInOrderAndLongOnesInSeveralMessages) {
  IpcProcess p({Probe{"sender", "id=0x00210000\nipcsize=70000\nipccount=3\n"}});
  for (uint32_t k = 0; k < 3; ++k) {
    const auto first = p.daemon.receive(20s), second = p.daemon.receive(10s);
    ASSERT_TRUE(first && second) << k;
    EXPECT_EQ(first->size(), 65536u) << k;
    EXPECT_EQ(*first + *second, probePacket(70000 + k, k, 0x00210000)) << k;
  }
  EXPECT_THAT(p.journal("sender"), Contains("Posted ipc 0"));
  kill(p.core->pid(), SIGTERM);
  EXPECT_EQ(p.core->wait(20s), 0);
}

// The identity goes into the status document; "Background:true", and only
// that exact text, silences the console.
TEST(IpcProcess, TheIdentityPacketNamesTheDaemonAndCanSendTheCoreToTheBackground) {
  struct Case {
    std::string option;
    bool silent;
  } cases[] = {{"Background:true", true}, {"background:true", false}, {"", false}};
  for (const auto& c : cases) {
    // The probe's slow load keeps the status from being written before the
    // identity, which waits in the socket from the start, has been taken.
    IpcProcess p({Probe{"echo", "id=0x00120000\nloadwait=300\n"}}, ipcPacket(0, 7, "tolind-x\0"s "1.2.3\0"s + c.option));
    ASSERT_TRUE(p.waitFor("echo", "Open"));
    std::string bad = patterned(16, 0);
    bad[0] = 3;
    p.daemon.send(bad);  // logged at level 50 unless the core is in the background
    p.daemon.send(ipcPacket(0x12u << kIpcAddressIdShift, 100, "x"));
    ASSERT_TRUE(p.waitFor("echo", "OnIpcResult len=17")) << c.option;
    kill(p.core->pid(), SIGTERM);
    EXPECT_EQ(p.core->wait(20s), 0);
    EXPECT_EQ(p.core->out().find("bad ipc packet length") == std::string::npos, c.silent)
        << c.option << "\n" << p.core->out();
    const std::string status = test::readWholeFile(p.layout.dir() + "/core.xml");
    EXPECT_THAT(status, HasSubstr(R"(Name="tolind" Filename="tolind-x" Version="1.2.3")")) << status;
  }
}

// Packets reach the plug-in their id names. The stop packet and SIGTERM take the same road: every plug-in is closed and
// unloaded, the status is 0 and nothing is reported about the channel.
TEST(IpcProcess, TheStopPacketStopsTheCoreAsSigtermDoes) {
  std::vector<std::string> journals;
  for (const bool packet : {true, false}) {
    IpcProcess p({{"a", "id=0x00120000\n"}, {"b", "id=0x00340000\n", "probe_no_onipcresult"}});
    ASSERT_TRUE(p.waitFor("b", "Open"));
    // Routed by id: "OnIpcResult", or "IOCTL" code 4 for the plug-in without it.
    p.daemon.send(ipcPacket(0x12u << kIpcAddressIdShift, 100, "x"));
    p.daemon.send(ipcPacket(0x34u << kIpcAddressIdShift, 100, "y"));
    ASSERT_TRUE(p.waitFor("a", "OnIpcResult len=17"));
    ASSERT_TRUE(p.waitFor("b", "IOCTL 4 start len=17"));
    if (packet)
      ASSERT_TRUE(p.daemon.send(ipcPacket(0, 8, "")));
    else
      kill(p.core->pid(), SIGTERM);
    EXPECT_EQ(p.core->wait(20s), 0) << packet;
    EXPECT_EQ(p.core->err(), "");
    EXPECT_THAT(p.core->out(), Not(HasSubstr("tolind ipc pipe disconnected"))) << packet;
    std::string lines;
    // The status event and the packets reach the plug-ins on two threads: their order is free.
    auto all = p.layout.journal();
    std::sort(all.begin(), all.end());
    for (auto line : all) {
      // The status document carries load and open times, so its length may
      // differ from run to run by a digit or two.
      if (const auto at = line.find(" OnEvent kind=100 "); at != std::string::npos) {
        const auto len = line.find(" len=", at);
        if (len != std::string::npos) line.replace(len + 5, line.find(' ', len + 5) - (len + 5), "*");
      }
      lines += line + "\n";
    }
    EXPECT_THAT(lines, HasSubstr("a Unload")) << lines;
    journals.push_back(lines);
  }
  EXPECT_EQ(journals[0], journals[1]);
}

// When the channel goes, the core says so once and stops in order; the
// plug-ins' sends from then on are refused with 1.
TEST(IpcProcess, ALostOrMissingChannelStopsTheCoreWithStatusZero) {
  for (const bool withPipe : {true, false}) {
    test::DeviceLayout layout;
    layout.addProbe("plugins", "p.so", "probe_full", "id=0x00120000\nipcsize=16\nipcclose=1\n");
    test::DaemonSocket daemon;
    test::CoreProcess core(withPipe ? std::vector<std::string>{"3"} : std::vector<std::string>{}, layout.binary(),
                           layout.dir(), withPipe ? daemon.coreEnd() : test::InheritedFd{});
    if (withPipe) {
      ASSERT_TRUE(daemon.receive(20s)) << "the packet posted at Open";
      daemon.close();
    }
    EXPECT_EQ(core.wait(20s), 0) << withPipe;
    EXPECT_EQ(count(core.out(), "tolind ipc pipe disconnected"), 1u) << core.out();
    std::vector<std::string> calls;  // without the status event, which comes when it comes
    for (const auto& line : layout.journal("p"))
      if (line.rfind("p OnEvent", 0) != 0) calls.push_back(line.substr(2));
    const std::vector<std::string> expected{withPipe ? "Posted ipc 0" : "Posted ipc 1", "Close", "Posted ipc 1",
                                            "Unload"};
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()), expected) << withPipe;
  }
}

// The list the I/O thread routes by grows with the load pass: a plug-in that
// has loaded gets its packets while a later plug-in is still loading.
TEST(IpcProcess, APluginThatHasLoadedGetsPacketsWhileLaterOnesLoad) {
  IpcProcess p({Probe{"a", "id=0x00120000\n"}, Probe{"b", "id=0x00340000\nloadwait=1500\n"}});
  // b's "Load" has begun, so a's has returned.
  ASSERT_TRUE(test::eventually([&] { return !p.journal("b").empty(); }));
  ASSERT_TRUE(p.daemon.send(ipcPacket(0x12u << kIpcAddressIdShift, 100, "x")));
  ASSERT_TRUE(p.waitFor("a", "OnIpcResult len=17", 20s));
  const auto all = p.layout.journal();
  const auto delivered = std::find(all.begin(), all.end(), "a OnIpcResult len=17");
  const auto opened = std::find(all.begin(), all.end(), "a Open");
  EXPECT_LT(delivered - all.begin(), opened - all.begin()) << "delivered during the load pass";
  kill(p.core->pid(), SIGINT);
  EXPECT_EQ(p.core->wait(20s), 0);
}

// A packet accepted while the plug-ins close is written before the core lets
// its I/O thread go, however quickly the exit follows. One run in three lost
// it when the hand-over to the I/O thread could be dropped, so 20 runs catch
// such a loss but for a chance of (2/3)^20, about 1 in 3,300.
TEST(IpcProcess, APacketPostedWhileClosingReachesTheDaemonEveryTime) {
  const std::string closePacket = probePacket(16, 0, 0x00120000);
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    IpcProcess p(std::vector<Probe>{{"p", "id=0x00120000\nipcclose=1\n"}});
    ASSERT_TRUE(p.waitFor("p", "Open"));
    ASSERT_TRUE(p.daemon.send(ipcPacket(0, 8, "")));
    std::vector<std::string> received;
    while (auto packet = p.daemon.receive(20s)) received.push_back(*packet);
    ASSERT_EQ(p.core->wait(20s), 0);
    EXPECT_THAT(received, Contains(closePacket));
    EXPECT_THAT(p.core->out(), Not(HasSubstr("not written")));
  }
}

// A daemon that stops reading cannot hold the exit for long: the packets
// still waiting are given up after a bounded wait, and a line says so.
TEST(IpcProcess, PacketsADaemonNoLongerReadsDoNotHoldTheExit) {
  // 64 packets of 60 KiB are far more than the socket buffers hold.
  IpcProcess p(std::vector<Probe>{{"p", "id=0x00120000\nipcsize=61440\nipccount=64\n"}});
  ASSERT_TRUE(p.waitFor("p", "Open"));
  kill(p.core->pid(), SIGTERM);
  ASSERT_EQ(p.core->wait(30s), 0);
  EXPECT_THAT(p.core->out(), HasSubstr("packet(s) for the daemon not written"));
}

TEST(IpcProcess, ADescriptorThatCannotBeAdoptedEndsTheStart) {
  test::CoreProcess core({"900"});
  EXPECT_EQ(core.wait(20s), 2);
  EXPECT_THAT(core.out(), HasSubstr("failed to open ipc pipe"));
  EXPECT_EQ(core.err(), "failed to initialize core\n");
}

}  // namespace
}  // namespace tl::core
