// The daemon channel in this process: framing of received bytes fed straight
// to onIpcRead, routing to real probe plug-ins, the identity and stop packets,
// and the send side on a real socketpair with the I/O thread running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <random>
#include <thread>

#include "base/stats_counters.h"
#include "ipc/ipc_packet.h"
#include "log/log.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using test::ipcPacket;

constexpr uint32_t kToProbe = 0x12u << kIpcAddressIdShift;  // the address of plug-in id 0x12

// A plug-in packet of `size` bytes for probe 0x12 (size >= 16).
std::string packetOf(size_t size, char fill = 'x') { return ipcPacket(kToProbe, 100, std::string(size - 16, fill)); }

// A core whose temp directory is the working directory, with probes loaded
// from its plugins/ folder; nothing runs its I/O context.
class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(core->exePath()).parent_path().string();
    fs::create_directory(dir + "/plugins");
    ASSERT_EQ(chdir(dir.c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir("/"), 0); }

  void addProbe(const std::string& stem, const std::string& settings, const std::string& variant = "probe_full") {
    fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/" + variant + ".so", dir + "/plugins/" + stem + ".so");
    test::writeWholeFile(dir + "/" + stem + ".cfg", settings);
  }
  // Appends `bytes` to the receive buffer as one completed receive would.
  void feed(const std::string& bytes) {
    ASSERT_LE(bytes.size(), TestPeer::ipcReadBuffer(*core).size() - TestPeer::ipcReadFill(*core));
    std::copy(bytes.begin(), bytes.end(), TestPeer::ipcReadBuffer(*core).begin() + static_cast<ptrdiff_t>(TestPeer::ipcReadFill(*core)));
    core->onIpcRead({}, bytes.size());
  }
  void route(const std::string& packet) {
    core->routeIpcPacket(reinterpret_cast<const uint8_t*>(packet.data()), static_cast<uint32_t>(packet.size()));
  }
  // The journal lines of one probe, without its stem.
  std::vector<std::string> calls(const std::string& stem) {
    std::vector<std::string> result;
    std::istringstream text(test::readWholeFile(dir + "/journal.txt"));
    for (std::string line; std::getline(text, line);)
      if (line.rfind(stem + " ", 0) == 0 && line.find(" Load ") == std::string::npos)
        result.push_back(line.substr(stem.size() + 1));
    return result;
  }

  test::ScopedCore core;
  std::string dir;
};

TEST_F(IpcTest, ReceivedBytesAreCutIntoPacketsByTheirLength) {
  const std::string p40 = packetOf(40), p65536 = packetOf(65536);
  std::string header65537 = packetOf(16), header0 = packetOf(16), header15 = packetOf(16);
  header65537[0] = 0x01, header65537[1] = 0x00, header65537[2] = 0x01;  // 65,537
  header0[0] = 0;
  header15[0] = 15;
  const std::string forNobody = ipcPacket(0x77u << kIpcAddressIdShift, 100, "lost");
  struct Case {
    const char* what;
    std::vector<std::string> receives;
    std::vector<uint32_t> delivered;  // lengths, in order
    int badLengths;
    uint64_t leftOver;
  } cases[] = {
      {"two packets in one receive", {packetOf(20) + packetOf(30)}, {20, 30}, 0, 0},
      {"first 10 bytes, then the rest", {p40.substr(0, 10), p40.substr(10)}, {40}, 0, 0},
      {"split in the payload, the rest with the next packet", {p40.substr(0, 25), p40.substr(25) + packetOf(21)},
       {40, 21}, 0, 0},
      {"a header alone is a packet", {packetOf(16)}, {16}, 0, 0},
      {"an incomplete header waits", {p40.substr(0, 15)}, {}, 0, 15},
      {"an incomplete packet waits", {packetOf(20) + p40.substr(0, 30)}, {20}, 0, 30},
      {"exactly 65,536 bytes fill the buffer", {p65536, packetOf(20)}, {65536, 20}, 0, 0},
      {"65,537 is bad as soon as its header is in", {header65537, packetOf(20)}, {20}, 1, 0},
      {"0 is bad and takes the rest of its receive", {header0 + packetOf(20), packetOf(24)}, {24}, 1, 0},
      {"15 is bad; packets before it in the receive are kept", {packetOf(20) + header15, packetOf(24)}, {20, 24}, 1, 0},
      {"a packet for an id nobody has is dropped", {forNobody + packetOf(20)}, {20}, 0, 0},
  };
  addProbe("p12", "id=0x00120000\n");
  core->loadPlugins();
  for (const auto& c : cases) {
    fs::remove(dir + "/journal.txt");
    TestPeer::ipcReadFill(*core) = 0;
    const uint64_t packetsBefore = statsCounters.ipcPacketsIn, bytesBefore = statsCounters.ipcBytesIn;
    test::StdoutCapture capture;
    for (const auto& bytes : c.receives) feed(bytes);
    const std::string out = capture.text();

    std::vector<std::string> expected;
    uint64_t bytes = 0;
    for (uint32_t length : c.delivered) {
      expected.push_back("OnIpcResult len=" + std::to_string(length));
      bytes += length;
    }
    EXPECT_THAT(calls("p12"), ElementsAreArray(expected)) << c.what;
    EXPECT_EQ(statsCounters.ipcPacketsIn - packetsBefore, c.delivered.size()) << c.what;
    EXPECT_EQ(statsCounters.ipcBytesIn - bytesBefore, bytes) << c.what;
    size_t bad = 0;
    for (size_t at = 0; (at = out.find("bad ipc packet length", at)) != std::string::npos; ++at) ++bad;
    EXPECT_EQ(bad, static_cast<size_t>(c.badLengths)) << c.what << "\n" << out;
    EXPECT_EQ(TestPeer::ipcReadFill(*core), c.leftOver) << c.what;
  }
  EXPECT_FALSE(core->isStopRequested());
}

// Outside input that is noise: whatever is handed on has a valid length, and
// the buffer never holds more than it can.
TEST_F(IpcTest, RandomBytesNeverReachAPluginAsABadPacket) {
  addProbe("p12", "id=0x00120000\n");
  core->loadPlugins();
  std::mt19937 random(20240611);
  test::StdoutCapture capture;
  for (int i = 0; i < 400; ++i) {
    std::string noise(std::uniform_int_distribution<size_t>(1, 700)(random), '\0');
    for (auto& byte : noise) byte = static_cast<char>(random());
    // Low ids, so that some of the noise is framed as packets for the probe.
    if (noise.size() >= 16 && i % 3 == 0) {
      noise[0] = static_cast<char>(16 + random() % 200), noise[1] = noise[2] = noise[3] = 0;
      noise[6] = 0x20, noise[7] = 0x01, noise[8] = 100;
    }
    // A receive never asks for more than the free part of the buffer.
    noise.resize(std::min(noise.size(), TestPeer::ipcReadBuffer(*core).size() - TestPeer::ipcReadFill(*core)));
    if (!noise.empty()) feed(noise);
    ASSERT_LT(TestPeer::ipcReadFill(*core), TestPeer::ipcReadBuffer(*core).size());
  }
  capture.text();
  const auto delivered = calls("p12");
  EXPECT_THAT(delivered, Not(IsEmpty()));
  for (const auto& line : delivered) {
    const unsigned long length = std::stoul(line.substr(line.find('=') + 1));
    EXPECT_TRUE(length >= 16 && length <= 65536) << line;
  }
}

TEST_F(IpcTest, PacketsGoToThePluginTheirAddressNames) {
  addProbe("p12", "id=0x00120000\n");
  addProbe("p34", "id=0x00340000\n", "probe_no_onipcresult");
  addProbe("noid", "id=0x80000000\n");
  core->loadPlugins();
  struct Case {
    uint32_t address;
    const char* stem;      // the probe that gets it, or "" for none
    const char* expected;  // its journal line
  } cases[] = {
      {0x12u << 20, "p12", "OnIpcResult len=21"},
      {0xF120FFFFu, "p12", "OnIpcResult len=21"},  // only bits 20..27 count
      {0x34u << 20, "p34", "IOCTL 4 start len=21"},  // the IOCTL fallback
      {0x00120000u, "", ""},                         // the plug-in id in the wrong bits
      {0, "", ""},                                   // id 0: nobody, not the plug-in without id
  };
  for (const auto& c : cases) {
    fs::remove(dir + "/journal.txt");
    route(ipcPacket(c.address, 100, "hello"));
    for (const char* stem : {"p12", "p34", "noid"}) {
      if (std::string(stem) == c.stem)
        EXPECT_THAT(calls(stem), ::testing::Contains(c.expected)) << std::hex << c.address;
      else
        EXPECT_THAT(calls(stem), IsEmpty()) << stem << " " << std::hex << c.address;
    }
  }
}

TEST_F(IpcTest, TheIdentityPacketSetsTheDaemonsNamesAndBackground) {
  using namespace std::string_literals;
  struct Case {
    std::string payload;
    std::string file, version;
    uint8_t background;
  } cases[] = {
      {"daemon\0"s "1.2.3\0"s, "daemon", "1.2.3", 0},
      {"daemon\0"s "1.2.3\0"s "Background:true"s, "daemon", "1.2.3", 1},
      {"daemon\0"s "1.2.3\0"s "Background:true\0"s "more"s, "daemon", "1.2.3", 1},
      {"daemon\0"s "1.2.3\0"s "background:true"s, "daemon", "1.2.3", 0},
      {"daemon\0"s "1.2.3\0"s "Background:true "s, "daemon", "1.2.3", 0},
      {"daemon", "daemon", "0.9", 0},  // no NUL: one string
      {"", "old", "0.9", 0},           // no payload: nothing changes
      {"\0\0Background:true"s, "", "", 1},
      {"a\0\0"s, "a", "", 0},
  };
  for (const auto& c : cases) {
    test::ScopedCore fresh;
    TestPeer::channel(*fresh).setDaemonIdentity("old", "0.9");
    fresh->routeIpcPacket(reinterpret_cast<const uint8_t*>(ipcPacket(0, 7, c.payload).data()),
                          static_cast<uint32_t>(16 + c.payload.size()));
    EXPECT_EQ(fresh->daemonIdentity(), std::make_pair(c.file, c.version)) << c.payload;
    EXPECT_EQ(fresh->log().inBackground() ? 1 : 0, c.background) << c.payload;
  }
}

TEST_F(IpcTest, BackgroundSilencesTheConsoleForGoodAndStopRequestsTheStop) {
  using namespace std::string_literals;
  test::StdoutCapture capture;
  logMessage(50, "still in the foreground");
  route(ipcPacket(0, 7, "d\0"s "1\0"s "Background:true"s));
  logMessage(50, "now in the background");
  route(ipcPacket(0, 7, "d\0"s "2\0"s));  // a later identity without the option
  logMessage(50, "still in the background");
  EXPECT_FALSE(core->isStopRequested());
  route(ipcPacket(0, 8, ""));
  const std::string out = capture.text();
  EXPECT_THAT(out, HasSubstr("still in the foreground"));
  EXPECT_THAT(out, Not(HasSubstr("background")));
  EXPECT_TRUE(core->isStopRequested());
}

// The send side with the I/O thread running on a real socketpair.
class IpcSendTest : public IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    const auto end = daemon.coreEnd();
    ASSERT_TRUE(core->adoptIpcSocket(end.fd));
    ioThread = std::thread([this] { core->io().run(); });
    boost::asio::post(core->io(), [this] { core->startIpcRead(); });
  }
  void TearDown() override {
    work.reset();
    core->io().stop();
    ioThread.join();
    IpcTest::TearDown();
  }
  uint32_t post(std::string bytes) {
    EventParms event{};
    event.size = DVR_EVENT_SIZE;
    event.version = DVR_EVENT_VERSION;
    event.kind = DVR_KIND_IPC | DVR_KIND_VARIANT;
    event.data = bytes.empty() ? nullptr : bytes.data();
    event.dataLength = static_cast<uint32_t>(bytes.size());
    const uint32_t result = core->postEvent(event);
    std::fill(bytes.begin(), bytes.end(), '\xEE');  // the core must have its own copy by now
    return result;
  }

  test::DaemonSocket daemon;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{core->io().get_executor()};
  std::thread ioThread;
};

TEST_F(IpcSendTest, PluginPacketsReachTheDaemonInOrderInSendsOfAtMost64KiB) {
  const std::string small = packetOf(20, 'a'), large = packetOf(65536 * 2 + 100, 'b'), exact = packetOf(65536, 'c');
  const uint64_t before = statsCounters.ipcPacketsOut;
  EXPECT_EQ(post(small), 0u);
  EXPECT_EQ(post(large), 0u);
  EXPECT_EQ(post(exact), 0u);
  EXPECT_EQ(post(""), 1u) << "an empty packet is not sent";
  EXPECT_EQ(statsCounters.ipcPacketsOut - before, 3u);

  std::vector<std::string> messages;
  for (int i = 0; i < 5; ++i) messages.push_back(daemon.receive(5s).value_or("(none)"));
  EXPECT_EQ(messages[0], small);
  EXPECT_EQ(messages[1], large.substr(0, 65536));
  EXPECT_EQ(messages[2], large.substr(65536, 65536));
  EXPECT_EQ(messages[3], large.substr(131072));
  EXPECT_EQ(messages[4], exact);
  EXPECT_FALSE(daemon.receive(100ms)) << "nothing more";
}

// More than the socket takes at once: the sends that would block wait for the
// daemon, and every packet still goes out whole and in order.
TEST_F(IpcSendTest, ABacklogBeyondTheSocketsBufferIsWrittenInOrderOnceTheDaemonReads) {
  constexpr int kPackets = 64;  // 1 MiB, several times a socket's send buffer
  for (int i = 0; i < kPackets; ++i) ASSERT_EQ(post(packetOf(16384, static_cast<char>('A' + i % 26))), 0u);
  for (int i = 0; i < kPackets; ++i) {
    const auto message = daemon.receive(5s);
    ASSERT_TRUE(message) << "packet " << i;
    EXPECT_EQ(*message, packetOf(16384, static_cast<char>('A' + i % 26))) << "packet " << i;
  }
  EXPECT_FALSE(daemon.receive(100ms)) << "nothing more";
}

// A burst from the daemon, taken in runs of receives that complete at once,
// followed by the end of the channel: every packet reaches the plug-in in
// order before the one disconnect.
TEST_F(IpcSendTest, EveryPacketOfABurstArrivesInOrderBeforeTheDisconnect) {
  addProbe("p12", "id=0x00120000\n");
  core->loadPlugins();
  constexpr size_t kPackets = 100;
  std::vector<std::string> expected;
  {
    test::StdoutCapture capture;
    for (size_t i = 0; i < kPackets; ++i) {
      ASSERT_TRUE(daemon.send(packetOf(16 + i)));
      expected.push_back("OnIpcResult len=" + std::to_string(16 + i));
    }
    daemon.close();
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         !core->isStopRequested() && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(core->isStopRequested());
    const std::string out = capture.text();
    EXPECT_EQ(out.find("disconnected"), out.rfind("disconnected")) << "reported once";
  }
  EXPECT_THAT(calls("p12"), ElementsAreArray(expected));
}

TEST_F(IpcSendTest, ADaemonThatClosesItsEndStopsTheCoreAndLaterSendsAreRefused) {
  test::StdoutCapture capture;
  daemon.close();
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !core->isStopRequested() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(core->isStopRequested());
  EXPECT_EQ(post(packetOf(20)), 1u);
  // A post that passed the channel check just before the disconnect: its
  // packet reaches the I/O thread through the outbox afterwards.
  TestPeer::addToOutboxWithoutDrain(*core, {std::make_unique<uint8_t[]>(20), 20});
  boost::asio::post(core->io(), [this] { core->drainIpcOutbox(); });
  const std::string out = capture.text();
  EXPECT_THAT(out, HasSubstr("tolind ipc pipe disconnected"));
  EXPECT_EQ(out.find("disconnected"), out.rfind("disconnected")) << "reported once";
  // The packet queued after the disconnect stays queued; the destructor
  // releases it (the leak check of the sanitizer build watches that).
}

TEST(IpcAdopt, ADescriptorThatIsNotOpenIsRefused) {
  test::ScopedCore core;
  test::StdoutCapture capture;
  EXPECT_FALSE(core->adoptIpcSocket(987));
  EXPECT_THAT(capture.text(), HasSubstr("failed to open ipc pipe"));
  EXPECT_EQ(core->sendIpc(EventParms{}), 1u);
}

}  // namespace
}  // namespace tl::core
