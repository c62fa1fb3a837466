// The example plug-ins (camera, recorder, client) loaded with real dlopen into
// an in-process core, the dispatcher on a thread of its own, and what they leave
// in the working directory: the recorder's segment file and the summaries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "events/data_block.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kRecorderId = 0x0b;

uint32_t getU32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  return v;
}
uint64_t getU64(const std::string& bytes, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  return v;
}

// One record of the recorder's segment file.
struct SegmentRecord {
  uint64_t millis;
  uint8_t frameFlags;
  std::string data;
};

// The records of a segment file; a damaged record fails the test.
std::vector<SegmentRecord> readSegment(const std::string& path) {
  const std::string bytes = test::readWholeFile(path);
  std::vector<SegmentRecord> records;
  size_t at = 0;
  while (at < bytes.size()) {
    EXPECT_GE(bytes.size() - at, 24u) << "a short record header at " << at;
    if (bytes.size() - at < 24) break;
    EXPECT_EQ(getU32(bytes, at), 0x31474553u) << "record magic at " << at;
    const uint32_t length = getU32(bytes, at + 4);
    EXPECT_LE(at + 24 + length, bytes.size()) << "record data cut short at " << at;
    if (at + 24 + length > bytes.size()) break;
    records.push_back({getU64(bytes, at + 8), static_cast<uint8_t>(bytes[at + 16]), bytes.substr(at + 24, length)});
    at += 24 + length;
  }
  return records;
}

// Polls until `done`; the limit only keeps a broken plug-in from hanging the
// suite, it is not what a test checks.
bool eventually(const std::function<bool()>& done) { return test::eventually(done, std::chrono::seconds(60)); }

// A core on a temp directory that is also the working directory, with chosen
// example plug-ins copied into its plugins/ folder and their settings files
// written beside it.
class Rig {
 public:
  Rig() : dir_(fs::path(core_->exePath()).parent_path().string()) {
    fs::create_directory(dir_ + "/plugins");
    EXPECT_EQ(chdir(dir_.c_str()), 0);
  }
  ~Rig() {
    if (dispatcher_.joinable()) stop();
    EXPECT_EQ(chdir("/"), 0);
  }
  DvrCore& core() { return *core_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  void install(std::initializer_list<const char*> names) {
    for (const char* name : names)
      fs::copy_file(std::string(EXAMPLE_PLUGIN_DIR) + "/" + name + ".so", dir_ + "/plugins/" + name + ".so");
  }
  void write(const std::string& name, const std::string& content) { test::writeWholeFile(path(name), content); }

  // Load and open passes, then the dispatcher on its own thread.
  void start() {
    core_->loadPlugins();
    core_->openPlugins();
    dispatcher_ = std::thread([this] { core_->runDispatcher(); });
  }
  // The core's orderly stop: drain, close pass, unload pass.
  void stop() {
    core_->RequestStop();
    dispatcher_.join();
    core_->closePlugins();
    core_->unloadPlugins();
  }

  size_t recordCount(const std::string& segment = "recorder.seg") const {
    // Whole records only: the writer may be in the middle of one.
    const std::string bytes = test::readWholeFile(path(segment));
    size_t count = 0;
    for (size_t at = 0; at + 24 <= bytes.size(); ++count) {
      const size_t next = at + 24 + getU32(bytes, at + 4);
      if (next > bytes.size()) break;
      at = next;
    }
    return count;
  }

  // Whether this core takes search requests aside (a request is never queued),
  // asked before the dispatcher runs. The probe is a request without data,
  // which such a core takes and forgets.
  bool takesSearchRequests() {
    auto queued = [&] { return TestPeer::queue(*core_).size(); };
    const size_t before = queued();
    EventParms probe{};
    probe.size = DVR_EVENT_SIZE;
    probe.version = DVR_EVENT_VERSION;
    probe.source = 0;
    probe.destination = 0x00630001;
    core_->postEvent(probe);
    return queued() == before;
  }

 private:
  test::ScopedCore core_;
  std::string dir_;
  std::thread dispatcher_;
};

TEST(ExamplePluginsTest, CameraFramesAreRecordedWithTheirPatternAndEveryBlockIsReleased) {
  Rig rig;
  rig.install({"camera", "recorder"});
  rig.write("camera.xml", "<?xml version=\"1.0\"?>\n<camera fps=\"200\" frameSize=\"1000\" keyInterval=\"5\"/>\n");
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.recordCount() >= 20; }));
  rig.stop();

  EXPECT_EQ(refBlockCount.load(), 0u) << "every kept frame was given back";
  EXPECT_EQ(refsHeld[kRecorderId].load(), 0u);

  const auto records = readSegment(rig.path("recorder.seg"));
  const auto camera = test::readSummary(rig.path("camera.summary"));
  const auto recorder = test::readSummary(rig.path("recorder.summary"));
  EXPECT_EQ(camera.at("frames posted"), std::to_string(records.size())) << "every frame the core took is in the file";
  EXPECT_EQ(recorder.at("frames recorded"), std::to_string(records.size()));
  EXPECT_EQ(recorder.at("frames dropped"), "0");
  EXPECT_NE(camera.at("watchdog beats"), "0") << "the first beat goes out with the first frame";

  for (size_t n = 0; n < records.size(); ++n) {
    const auto& r = records[n];
    SCOPED_TRACE("frame " + std::to_string(n));
    ASSERT_EQ(r.data.size(), 1000u);
    EXPECT_EQ(getU32(r.data, 0), 0x31465054u);
    EXPECT_EQ(getU32(r.data, 4), 24u);
    EXPECT_EQ(getU64(r.data, 8), n) << "frames arrive in order, none lost";
    EXPECT_EQ(getU64(r.data, 16), r.millis) << "the header's time is the event's media time";
    EXPECT_EQ(r.frameFlags, n % 5 == 0 ? 1 : 2);
    if (n > 0) {
      EXPECT_GE(r.millis, records[n - 1].millis);
    }
    for (size_t i = 24; i < r.data.size(); ++i)
      if (static_cast<uint8_t>(r.data[i]) != static_cast<uint8_t>(n + i)) {
        ADD_FAILURE() << "pattern byte " << i;
        break;
      }
  }
}

// Settings files that are missing, damaged or out of range leave the defaults
// (frames of 4096 bytes into "recorder.seg"); valid values are taken even
// between damaged ones.
TEST(ExamplePluginsTest, SettingsFilesAreReadAndBadOnesKeepTheDefaults) {
  const std::optional<std::string> none;  // no settings file at all
  struct Case {
    const char* what;
    std::optional<std::string> camera, recorder;
    size_t frameSize;
    const char* segment;
  };
  const Case cases[] = {
      {"no files", none, none, 4096, "recorder.seg"},
      {"empty files", "", "", 4096, "recorder.seg"},
      {"valid values", "<camera frameSize=\"300\"/>", "<recorder segment=\"mine.seg\"/>", 300, "mine.seg"},
      {"not XML at all", "\x01\x02\xff\xfe frameSize", "\xff\xfe segment=", 4096, "recorder.seg"},
      {"a NUL before the value", std::string("<camera \0 frameSize=\"300\"/>", 27), none, 4096, "recorder.seg"},
      {"unterminated values", "<camera frameSize=\"300", "<recorder segment=\"mine.seg", 4096, "recorder.seg"},
      {"numbers too large", "<camera frameSize=\"99999999999999999999999\" fps=\"100000000000\"/>", none, 4096,
       "recorder.seg"},
      {"a negative size", "<camera frameSize=\"-5\"/>", none, 4096, "recorder.seg"},
      {"a size below the frame header", "<camera frameSize=\"10\"/>", none, 4096, "recorder.seg"},
      {"trailing garbage", "<camera frameSize=\"300abc\"/>", none, 4096, "recorder.seg"},
      {"a path outside the working directory", none, "<recorder segment=\"../escape.seg\"/>", 4096,
       "recorder.seg"},
      {"an empty name", none, "<recorder segment=\"\"/>", 4096, "recorder.seg"},
      {"one bad value among good ones", "<camera fps=\"zero\" frameSize=\"512\" keyInterval=\"0\"/>",
       "<recorder maxQueued=\"-1\" segment=\"ok.seg\"/>", 512, "ok.seg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.install({"camera", "recorder"});
    if (c.camera) rig.write("camera.xml", *c.camera);
    if (c.recorder) rig.write("recorder.xml", *c.recorder);
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.recordCount(c.segment) >= 2; }));
    rig.stop();
    const auto records = readSegment(rig.path(c.segment));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().data.size(), c.frameSize);
    EXPECT_FALSE(fs::exists(rig.path("../escape.seg")));
    EXPECT_EQ(refBlockCount.load(), 0u);
  }
}

// A recorder with a wrap size empties its segment once it holds that many
// bytes and records on from the start; out-of-range sizes leave it growing.
TEST(ExamplePluginsTest, TheSegmentWrapsAtItsSizeAndEveryFrameIsStillRecordedAndReleased) {
  constexpr size_t kRecord = 24 + 4096;
  struct Case {
    const char* wrapBytes;
    bool wraps;
  } cases[] = {{"65536", true}, {"0", false}, {"65535", false}, {"1000000000001", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wrapBytes);
    Rig rig;
    rig.install({"camera", "recorder"});
    rig.write("camera.xml", "<camera fps=\"500\" frameSize=\"4096\"/>");
    rig.write("recorder.xml", std::string("<recorder wrapBytes=\"") + c.wrapBytes + "\"/>");
    rig.start();
    // Past the wrap size twice over, or a wrap seen in the file's size.
    uint64_t largest = 0;
    ASSERT_TRUE(eventually([&] {
      const uint64_t size = fs::file_size(rig.path("recorder.seg"));
      if (size < largest) return true;
      largest = std::max(largest, size);
      return size > 2 * 65536;
    }));
    rig.stop();
    const size_t records = readSegment(rig.path("recorder.seg")).size();  // whole records from the start
    const auto camera = test::readSummary(rig.path("camera.summary"));
    const auto recorder = test::readSummary(rig.path("recorder.summary"));
    EXPECT_EQ(recorder.at("frames recorded"), camera.at("frames posted"));
    EXPECT_EQ(recorder.at("segment wraps") != "0", c.wraps);
    if (c.wraps) {
      EXPECT_LT(records * kRecord, 65536u);
    }
    EXPECT_EQ(refBlockCount.load(), 0u);
  }
}

// The parts of the client's scenario that do not need searches: the protection
// round trip and the daemon packet.
TEST(ExamplePluginsTest, ClientProtectsAndUnprotectsABufferAndSendsItsHello) {
  Rig rig;
  rig.install({"camera", "recorder", "client"});
  rig.write("client.xml", "<client delay=\"0\" window=\"500\" searchTimeout=\"100\"/>");
  rig.start();
  ASSERT_TRUE(eventually([&] { return fs::exists(rig.path("client.summary")); }));
  rig.stop();
  const auto client = test::readSummary(rig.path("client.summary"));
  EXPECT_EQ(client.at("protect round trip ok"), "yes");
  const std::string sent = client.at("packet send result");
  EXPECT_TRUE(sent == "0" || sent == "1") << "0 sent, 1 without a daemon channel; got " << sent;
  EXPECT_EQ(refBlockCount.load(), 0u);
}

// The whole scenario: the client searches what the recorder recorded from the
// camera, and cancels a second search midway. Needs a core that takes search
// requests.
TEST(ExamplePluginsTest, ClientFindsEveryRecordedFrameOfItsWindowAndCancelsASearch) {
  Rig rig;
  if (!rig.takesSearchRequests()) GTEST_SKIP() << "this core queues search requests as events";
  rig.install({"camera", "recorder", "client"});
  rig.write("camera.xml", "<camera fps=\"100\" frameSize=\"2048\"/>");
  rig.write("client.xml", "<client delay=\"1500\" window=\"800\" searchTimeout=\"20000\" cancelAfter=\"3\"/>");
  rig.start();
  ASSERT_TRUE(eventually([&] { return fs::exists(rig.path("client.summary")); }));
  rig.stop();

  const auto client = test::readSummary(rig.path("client.summary"));
  EXPECT_EQ(client.at("search complete"), "yes");
  uint64_t from = 0, to = 0;
  std::istringstream(client.at("search window")) >> from >> to;
  size_t inWindow = 0;
  for (const auto& r : readSegment(rig.path("recorder.seg"))) inWindow += r.millis >= from && r.millis <= to;
  EXPECT_GT(inWindow, 4u) << "enough frames for the cancel to come midway";
  EXPECT_EQ(client.at("frames found"), std::to_string(inWindow));
  EXPECT_EQ(client.at("cancelled search stopped early"), "yes");
  EXPECT_EQ(client.at("protect round trip ok"), "yes");
  EXPECT_EQ(test::readSummary(rig.path("recorder.summary")).at("searches answered"), "2");
  EXPECT_EQ(refBlockCount.load(), 0u) << "results are not kept; every frame was given back";
}


// The demo's scenario through the real binary, headless: a device folder with
// the example plug-ins, the daemon's end of a real channel, the core logging
// at level 0 so that a block still held at exit would be reported.
TEST(ExamplePluginsProcess, TheDemoScenarioRunsHeadlessAndReleasesEverything) {
  test::DeviceLayout layout;
  fs::copy_file(LOGPI_PLUGIN, layout.dir() + "/plugins/LogPI.so");
  for (const char* name : {"camera", "recorder", "client"})
    fs::copy_file(std::string(EXAMPLE_PLUGIN_DIR) + "/" + name + ".so", layout.dir() + "/plugins/" + name + ".so");
  test::writeWholeFile(layout.dir() + "/core.xml",
                       "<?xml?><qDVR><Modules><Module><Plugin ID=\"-2147483648\" LogLevel=\"0\"/></Module></Modules></qDVR>");
  test::writeWholeFile(layout.dir() + "/camera.xml", "<camera fps=\"50\" frameSize=\"8192\"/>");
  test::writeWholeFile(layout.dir() + "/client.xml",
                       "<client delay=\"1500\" window=\"800\" searchTimeout=\"20000\" cancelAfter=\"3\"/>");
  test::DaemonSocket daemon;
  test::CoreProcess core({"3"}, layout.binary(), layout.dir(), daemon.coreEnd());
  // The client's hello is the last step of its scenario.
  std::string hello;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       hello.find("hello") == std::string::npos && std::chrono::steady_clock::now() < deadline;)
    hello = daemon.receivePacket(std::chrono::milliseconds(200)).value_or("");
  EXPECT_NE(hello.find("hello from client"), std::string::npos);
  daemon.send(test::ipcPacket(0, 8, ""));  // the daemon's stop packet
  EXPECT_EQ(core.wait(std::chrono::seconds(30)), 0);

  const auto client = test::readSummary(layout.dir() + "/client.summary");
  EXPECT_EQ(client.at("search complete"), "yes");
  uint64_t from = 0, to = 0;
  std::istringstream(client.at("search window")) >> from >> to;
  size_t inWindow = 0;
  for (const auto& r : readSegment(layout.dir() + "/recorder.seg")) inWindow += r.millis >= from && r.millis <= to;
  EXPECT_GT(inWindow, 4u);
  EXPECT_EQ(client.at("frames found"), std::to_string(inWindow));
  EXPECT_EQ(client.at("cancelled search stopped early"), "yes");
  EXPECT_EQ(client.at("protect round trip ok"), "yes");
  EXPECT_EQ(client.at("packet send result"), "0");
  const auto camera = test::readSummary(layout.dir() + "/camera.summary");
  EXPECT_EQ(test::readSummary(layout.dir() + "/recorder.summary").at("frames recorded"), camera.at("frames posted"));
  const auto out = core.out();
  EXPECT_EQ(out.find("\x1b[0m refblks: "), std::string::npos) << "every reference is released at exit:\n"
                                                    << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
}

// The client's soak options through the real binary: daemon pings answered by
// pongs with the same payload, the scenario repeated every period, and
// configuration deltas that the core applies to the camera's level and stores.
TEST(ExamplePluginsProcess, TheClientAnswersPingsRepeatsItsScenarioAndPostsDeltas) {
  test::DeviceLayout layout;
  for (const char* name : {"camera", "recorder", "client"})
    fs::copy_file(std::string(EXAMPLE_PLUGIN_DIR) + "/" + name + ".so", layout.dir() + "/plugins/" + name + ".so");
  test::writeWholeFile(layout.dir() + "/camera.xml", "<camera fps=\"100\" frameSize=\"512\"/>");
  // The first run waits a little: a search posted before the recorder's
  // "Open" finds no provider and goes unanswered until its timeout.
  test::writeWholeFile(layout.dir() + "/client.xml",
                       "<client delay=\"300\" window=\"200\" searchTimeout=\"3000\" period=\"50\" deltaPeriod=\"30\"/>");
  test::DaemonSocket daemon;
  test::CoreProcess core({"3"}, layout.binary(), layout.dir(), daemon.coreEnd());
  const uint32_t toClient = 0x0cu << 20;
  const std::vector<std::string> pings = {test::ipcPacket(toClient, 0x101, "one"),
                                          test::ipcPacket(toClient, 0x101, std::string(3000, 'p'), 7),
                                          test::ipcPacket(toClient, 0x101, "")};
  // Packets that come before the load pass find no plug-in: the client's
  // first hello says it is there.
  bool hello = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !hello && std::chrono::steady_clock::now() < deadline;) {
    const auto packet = daemon.receivePacket(std::chrono::milliseconds(200));
    hello = packet && packet->size() >= 16 && getU32(*packet, 8) == 0x100;
  }
  ASSERT_TRUE(hello);
  for (const auto& ping : pings) ASSERT_TRUE(daemon.send(ping));
  ASSERT_TRUE(daemon.send(test::ipcPacket(toClient, 0x100, "not a ping")));
  std::vector<std::string> pongs;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       pongs.size() < pings.size() && std::chrono::steady_clock::now() < deadline;) {
    const auto packet = daemon.receivePacket(std::chrono::milliseconds(200));
    if (packet && packet->size() >= 16 && getU32(*packet, 8) == 0x102) pongs.push_back(*packet);
  }
  ASSERT_EQ(pongs.size(), pings.size());
  for (size_t i = 0; i < pings.size(); ++i) {
    std::string expected = pings[i];
    expected[8] = 0x02;  // the type, 0x101 -> 0x102; all else unchanged
    EXPECT_EQ(pongs[i], expected) << i;
  }
  ASSERT_TRUE(eventually([&] {
    const auto client = test::readSummary(layout.dir() + "/client.summary");
    return client.count("scenarios run") && std::stoul(client.at("scenarios run")) >= 3;
  }));
  daemon.send(test::ipcPacket(0, 8, ""));
  ASSERT_EQ(core.wait(std::chrono::seconds(30)), 0);

  const auto client = test::readSummary(layout.dir() + "/client.summary");
  EXPECT_EQ(client.at("pings answered"), "3");
  EXPECT_EQ(client.at("packets received"), "4");
  EXPECT_EQ(client.at("search complete"), "yes") << "the last run's search";
  EXPECT_NE(client.at("deltas posted"), "0");
  // The camera's level starts at the default (-1); the deltas set 26 and 25 in
  // turn, and the core stored each change. (Which one came last is open: a
  // delta still queued when the stop comes is not applied.)
  const std::string status = test::readWholeFile(layout.dir() + "/core.xml");
  const auto camera = status.find("ID=\"655360\"");
  ASSERT_NE(camera, std::string::npos) << status;
  const std::string level = status.substr(status.find("LogLevel=\"", camera) + 10, 3);
  EXPECT_TRUE(level == "26\"" || level == "25\"") << status;
}

}  // namespace
}  // namespace tl::core
