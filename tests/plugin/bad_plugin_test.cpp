// Plug-ins that break the rules: garbage results, posts from inside every call
// and after "Unload", decrefs of references they do not hold, calls that do not
// return. The core either does what the plug-in interface promises or stays up
// with its reference accounting intact; nothing here may crash, hang or leave a
// "refblks" report behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <climits>
#include <filesystem>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "events/data_block.h"
#include "events/post_event.h"
#include "plugin/plugin.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kRecv = "0x2000000";
// Results a careless plug-in returns: all bits, a small positive, the largest
// and the smallest 32-bit values, and one whose low byte is zero.
const int32_t kGarbage[] = {-1, 2, INT32_MAX, INT32_MIN, 256};

bool hasLine(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; });
}

size_t indexOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

size_t indexOfPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<size_t>(
      std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }) -
      lines.begin());
}

// True while the child has not ended (it is not reaped here).
bool stillRunning(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// ---- In this process: a core on a temp directory that is also the working
// directory, probes copied into its plugins/ folder, the passes driven by hand.
class BadPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(refBlockCount.load(), 0u) << "an earlier test left blocks behind";
    dir = fs::path(core->exePath()).parent_path().string();
    fs::create_directory(dir + "/plugins");
    ASSERT_EQ(chdir(dir.c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir("/"), 0); }

  void place(const std::string& stem, const std::string& settings, const std::string& variant = "probe_full") {
    fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/" + variant + ".so", dir + "/plugins/" + stem + ".so",
                  fs::copy_options::overwrite_existing);
    test::writeWholeFile(dir + "/" + stem + ".cfg", settings);
  }
  std::vector<std::string> calls(const std::string& stem) const {
    std::vector<std::string> result;
    std::istringstream text(test::readWholeFile(dir + "/journal.txt"));
    for (std::string line; std::getline(text, line);)
      if (line.rfind(stem + " ", 0) == 0) result.push_back(line.substr(stem.size() + 1));
    return result;
  }
  std::shared_ptr<Plugin> listed(const std::string& fileName) {
    for (const auto& p : TestPeer::plugins(*core))
      if (p->fileName() == fileName) return p;
    return nullptr;
  }
  void postAlarm(size_t length) {
    std::string payload(length, 'a');
    AlarmEvt alarm;
    alarm.source = DVR_ADDRESS_CORE;
    alarm.data = payload.data();
    alarm.dataLength = static_cast<uint32_t>(length);
    ASSERT_EQ(core->postEvent(alarm), 0u);
  }
  // Destroys the core and returns what it wrote meanwhile.
  std::string destroyCore() {
    test::StdoutCapture capture;
    core.destroy();
    return capture.text();
  }

  test::ScopedCore core;
  std::string dir;
};

TEST_F(BadPluginTest, AnyNonZeroLoadResultRefusesThePluginWithItsOwnText) {
  // 79 and -101 are codes the core gives itself; from "Load" they are plain refusals.
  for (const int32_t code : {-1, 2, INT32_MAX, INT32_MIN, 79, -101, -102}) {
    SCOPED_TRACE(code);
    const std::string stem = "refuses" + std::to_string(static_cast<uint32_t>(code));
    place(stem, "load=" + std::to_string(code) + "\nret=" + std::to_string(code) + "\n");
    const auto p = Plugin::loadPlugin(dir + "/plugins/" + stem + ".so", dvrCorePostEvent, "machine", 7);
    EXPECT_EQ(p->loadCode(), code);
    EXPECT_EQ(p->errorText(), "load code " + std::to_string(code));
    EXPECT_EQ(p->library(), nullptr);
    EXPECT_EQ(calls(stem), std::vector<std::string>{"Load size=40 version=4 idlen=7"}) << "never Unload";
  }
}

// Only delivery answers are read: "OnEvent" by its low byte, "Write" and IOCTL
// code 2 by their whole result word. What "Open", "Close", "Unload", "Read",
// "OnSearch", "OnIpcResult" and the other IOCTL codes return changes nothing.
TEST_F(BadPluginTest, GarbageResultsAreReadOnlyWhereTheyMeanSomething) {
  for (size_t i = 0; i < std::size(kGarbage); ++i) {
    const auto v = std::to_string(kGarbage[i]);
    const auto n = std::to_string(i);
    const auto common = "ret=" + v + "\nkeep=" + v + "\nalarm=" + kRecv + "\n";
    // "OnEvent", "OnSearch", the lent worker and reader threads.
    place("event" + n, "id=0x001" + n + "0000\nworker=1\nreader=1\nwait=1\n" + common, "probe_search");
    // "Write" for the alarm, IOCTL code 2 for the configuration event.
    place("write" + n, "id=0x002" + n + "0000\nwriteflag=1\n" + common, "probe_no_onevent");
    // Searches through "Read", daemon packets through IOCTL code 4.
    place("read" + n, "id=0x003" + n + "0000\nreader=1\nwait=1\nalarm=0x6000000\nret=" + v + "\n",
          "probe_no_onipcresult");
  }
  core->loadPlugins();
  core->openPlugins();
  postAlarm(120);
  ConfigEvt config;
  config.source = DVR_ADDRESS_CORE;
  std::string xml = "<qDVR/>";
  config.data = xml.data();
  config.dataLength = static_cast<uint32_t>(xml.size());
  ASSERT_EQ(core->postEvent(config), 0u);
  EventParms request = AlarmEvt{};
  request.source = 0;
  request.destination = 0x00AB0001;
  std::string find = "find";
  request.data = find.data();
  request.dataLength = 4;
  ASSERT_EQ(core->postEvent(request), 0u);
  for (size_t i = 0; i < std::size(kGarbage); ++i)
    for (const uint32_t id : {0x10 + static_cast<uint32_t>(i), 0x30 + static_cast<uint32_t>(i)}) {
      const auto packet = test::ipcPacket(id << 20, 0x100, "");
      core->routeIpcPacket(reinterpret_cast<const uint8_t*>(packet.data()), 16);
    }
  core->RequestStop();
  core->runDispatcher();
  TestPeer::search(*core).waitForSearchThreads();

  for (size_t i = 0; i < std::size(kGarbage); ++i) {
    SCOPED_TRACE(kGarbage[i]);
    const auto n = std::to_string(i);
    const bool lowByte = (kGarbage[i] & 0xFF) != 0;
    EXPECT_EQ(refsHeld[0x10 + i].load(), lowByte ? 2u : 0u) << "OnEvent keeps by its low byte";
    EXPECT_EQ(refsHeld[0x20 + i].load(), 2u) << "Write and IOCTL 2 keep by any non-zero result";
    EXPECT_EQ(refsHeld[0x30 + i].load(), 0u);
    EXPECT_THAT(calls("event" + n), Contains(StartsWith("Search kind=4 id=ab0001")));
    EXPECT_THAT(calls("event" + n), Contains("OnIpcResult len=16"));
    EXPECT_THAT(calls("read" + n), Contains("Read start mode=1 requester=ab0001 second=null"));
    EXPECT_THAT(calls("read" + n), Contains("IOCTL 4 start len=16"));
    EXPECT_THAT(calls("write" + n), Contains(StartsWith("Write size=232 kind=4 len=120")));
    EXPECT_THAT(calls("write" + n), Contains("IOCTL 2 start len=7"));
  }
  EXPECT_EQ(refsHeld[0].load(), 0u) << "the queue let go of every event";

  core->closePlugins();  // each probe releases what it kept
  core->unloadPlugins();
  for (size_t i = 0; i < std::size(kGarbage); ++i)
    for (const auto* stem : {"event", "write", "read"})
      EXPECT_EQ(calls(stem + std::to_string(i)).back(), "Unload");
  EXPECT_EQ(refBlockCount.load(), 0u);
  for (uint32_t id = 0; id < refsHeld.size(); ++id) EXPECT_EQ(refsHeld[id].load(), 0u) << id;
  EXPECT_THAT(destroyCore(), Not(HasSubstr("refblks: ")));
}

// A decref is honoured only for a reference the plug-in kept, even one given
// back before its delivery call returns (as a plug-in that hands the block to
// a thread of its own may). A decref of a block delivered but not kept, of a
// pointer into or before a block, of one it never got, or a second one for a
// single kept reference takes neither the queue's reference nor another
// plug-in's.
TEST_F(BadPluginTest, DecrefsOfReferencesItDoesNotHoldAreRefused) {
  const std::pair<int, const char*> kBad[] = {
      {1, "delivered"}, {2, "middle"}, {4, "foreign"}, {8, "null"}, {16, "header"}};
  for (const auto& [bit, what] : kBad)
    place(std::string("bad_") + what, "id=0x004" + std::to_string(bit % 10) + "0000\nbaddecref=" +
                                          std::to_string(bit) + "\nalarm=" + kRecv + "\n");
  // Both keep the alarm; "twice" releases its reference twice when it closes first.
  place("twice", "id=0x00510000\nkeep=1\ndecreftwice=1\nclose=5\nalarm=" + kRecv + "\n");
  place("zkeeper", "id=0x00520000\nkeep=1\nclose=1\nalarm=" + kRecv + "\n");
  // Keeps the block and gives it back before its call returns, then once more at Close.
  place("early", "id=0x00530000\nkeep=1\nbaddecref=1\nalarm=" + kRecv + "\n");
  core->loadPlugins();
  core->openPlugins();
  postAlarm(120);
  core->RequestStop();
  core->runDispatcher();

  for (const auto& [bit, what] : kBad) {
    SCOPED_TRACE(what);
    EXPECT_THAT(calls(std::string("bad_") + what), Contains(std::string("Decref ") + what + " 0"));
  }
  EXPECT_THAT(calls("zkeeper"), Contains(StartsWith("OnEvent kind=4 src=80000000 len=120 data=aaaa")));
  EXPECT_EQ(refBlockCount.load(), 1u) << "the block lives on for its two keepers";
  EXPECT_EQ(refsHeld[0x51].load(), 1u);
  EXPECT_EQ(refsHeld[0x52].load(), 1u);
  EXPECT_EQ(refsHeld[0x53].load(), 0u) << "given back during the call";
  for (const auto& [bit, what] : kBad) EXPECT_EQ(refsHeld[0x40 + bit % 10].load(), 0u) << what;
  EXPECT_EQ(refsHeld[0].load(), 0u);

  listed("twice.so")->close();
  EXPECT_THAT(calls("twice"), Contains("Decref again 0"));
  EXPECT_EQ(refBlockCount.load(), 1u) << "the second release must not take the keeper's reference";
  EXPECT_EQ(refsHeld[0x51].load(), 0u);
  EXPECT_EQ(refsHeld[0x52].load(), 1u);

  core->closePlugins();
  core->unloadPlugins();
  EXPECT_EQ(refBlockCount.load(), 0u);
  for (uint32_t id = 0; id < refsHeld.size(); ++id) EXPECT_EQ(refsHeld[id].load(), 0u) << id;
  EXPECT_THAT(destroyCore(), Not(HasSubstr("refblks: ")));
}

// A plug-in with id 0 and one without an id share log id 0 but are two
// holders: each keeps the block and each gives its own reference back.
TEST_F(BadPluginTest, TwoKeepersOfLogIdZeroEachGiveTheirOwnReferenceBack) {
  place("idzero", "id=0\nkeep=1\nalarm=" + kRecv + "\n");
  place("noid", "id=0x80000000\nkeep=1\nalarm=" + kRecv + "\n");
  core->loadPlugins();
  core->openPlugins();
  ASSERT_NE(listed("idzero.so"), nullptr);
  ASSERT_NE(listed("noid.so"), nullptr) << "no clash between id 0 and no id";
  test::StdoutCapture capture;
  postAlarm(64);
  postAlarm(64);
  core->RequestStop();
  core->runDispatcher();
  EXPECT_EQ(refBlockCount.load(), 2u);
  EXPECT_EQ(refsHeld[0].load(), 4u) << "both keepers count under log id 0";

  // Either may release first; each keeper closes and posts its decrefs.
  listed("noid.so")->close();
  EXPECT_EQ(refsHeld[0].load(), 2u);
  EXPECT_EQ(refBlockCount.load(), 2u) << "the id-0 keeper still holds both blocks";
  core->closePlugins();
  core->unloadPlugins();
  const auto out = capture.text();
  EXPECT_THAT(out, Not(HasSubstr("ignored")));
  EXPECT_EQ(refBlockCount.load(), 0u);
  EXPECT_EQ(refsHeld[0].load(), 0u);
  EXPECT_THAT(destroyCore(), Not(HasSubstr("refblks: ")));
}

// ---- The real dvrcore with a daemon socket, stopped by SIGINT.

TEST(BadPluginProcess, PostingFromInsideEveryCallNeitherDeadlocksNorRecurses) {
  test::DeviceLayout layout;
  const std::string chatty = "postall=3\nalarm=" + kRecv + "\n";
  // The log plug-in also posts from inside the records handed to it directly after the stop.
  layout.addProbe("plugins", "LogPI.so", "probe_full", "id=0x00050000\nlog=" + kRecv + "\n" + chatty);
  layout.addProbe("plugins", "onsearch.so", "probe_search", "id=0x00300000\nworker=1\nreader=1\nwait=1\n" + chatty);
  layout.addProbe("plugins", "reader.so", "probe_full", "id=0x00310000\nreader=1\nwait=1\nalarm=0x6000000\npostall=3\n");
  layout.addProbe("plugins", "writer.so", "probe_no_onevent", "id=0x00320000\nwriteflag=1\n" + chatty);
  layout.addProbe("plugins", "ioctl.so", "probe_no_onipcresult", "id=0x00330000\n" + chatty);
  // Every alarm it receives starts a search.
  layout.addProbe("plugins", "asker.so", "probe_full", "id=0x00400000\nsearch=0x00400007\nalarm=" + kRecv + "\n");
  test::DaemonSocket daemon;
  test::CoreProcess core({"3"}, layout.binary(), layout.dir(), daemon.coreEnd());
  ASSERT_TRUE(core.waitUntilSignalsCaught(20s));
  // Packets sent before the load pass find no plug-in.
  ASSERT_TRUE(eventually([&] { return hasLine(layout.journal(), "ioctl Open"); }));
  for (const uint32_t id : {0x30u, 0x33u}) ASSERT_TRUE(daemon.send(test::ipcPacket(id << 20, 0x100, "")));

  const std::vector<std::string> during = {
      "LogPI Load",      "LogPI Open",     "LogPI OnEvent", "onsearch Load",   "onsearch Open",
      "onsearch OnEvent", "onsearch OnSearch", "onsearch IOCTL", "onsearch Read",   "onsearch OnIpcResult",
      "reader Read",     "writer Write",   "writer IOCTL",  "ioctl OnEvent",   "ioctl IOCTL"};
  ASSERT_TRUE(eventually([&] {
    const auto journal = layout.journal();
    return std::all_of(during.begin(), during.end(),
                       [&](const auto& entry) { return hasLine(journal, entry + " posted "); });
  })) << ::testing::PrintToString(layout.journal());
  kill(core.pid(), SIGINT);
  ASSERT_EQ(core.wait(60s), 0);
  EXPECT_EQ(core.err(), "");
  EXPECT_THAT(core.out(), Not(HasSubstr("refblks: ")));

  const auto journal = layout.journal();
  // Before the dispatcher runs everything is taken; after the stop only what
  // the core consumes itself: the packet, the query, and the log line.
  EXPECT_THAT(journal, Contains("onsearch Load posted alarm=0 log=0 ipc=0 query=25"));
  EXPECT_THAT(journal, Contains("onsearch Close posted alarm=1 log=1 ipc=0 query=25"));
  EXPECT_THAT(journal, Contains("onsearch Unload posted alarm=1 log=1 ipc=0 query=25"));
  EXPECT_THAT(journal, Contains("LogPI Close posted alarm=1 log=1 ipc=0 query=25"));
  EXPECT_THAT(journal, Contains("LogPI Unload posted alarm=1 log=1 ipc=0 query=25"));
  EXPECT_THAT(core.out(), HasSubstr("hello from Unload"));
}

// After the stop the log plug-in is handed every live record directly, on the
// posting thread; one that logs each record it receives must not make that
// hand-over recurse.
TEST(BadPluginProcess, ALogPluginThatLogsWhatItReceivesDoesNotRecurse) {
  test::DeviceLayout layout;
  layout.addProbe("plugins", "LogPI.so", "probe_full", "id=0x00050000\nlog=" + kRecv + "\npostall=1000000\n");
  layout.addProbe("plugins", "talker.so", "probe_full", "id=0x00300000\ncloselog=1\nclose=5\n");
  test::DaemonSocket daemon;
  test::CoreProcess core({"3"}, layout.binary(), layout.dir(), daemon.coreEnd());
  ASSERT_TRUE(core.waitUntilSignalsCaught(20s));
  kill(core.pid(), SIGINT);
  ASSERT_EQ(core.wait(60s), 0);
  EXPECT_EQ(core.err(), "");
  const auto out = core.out();
  EXPECT_THAT(out, HasSubstr("talker\x1b[0m closing now\n"));
  EXPECT_THAT(out, HasSubstr("PI05\x1b[0m hello from OnEvent\n")) << "its own records are still written";
  EXPECT_THAT(out, Not(HasSubstr("refblks: ")));
  EXPECT_THAT(layout.journal("LogPI"), Contains("LogPI OnEvent kind=40 src=300000 len=11 data=closing now"));
}

// A plug-in may post only until its "Unload" returns; one that goes on from a
// thread it left behind gets refusals, through the rest of the shutdown and
// after the core is gone.
TEST(BadPluginProcess, PostsAfterUnloadFromALeftoverThreadAreRefused) {
  test::DeviceLayout layout;
  layout.addProbe("plugins", "LogPI.so", "probe_full", "id=0x00050000\nlog=" + kRecv + "\n");
  layout.addProbe("plugins", "ghost.so", "probe_full", "id=0x00600000\nlinger=1\nclose=5\n");
  layout.addProbe("plugins", "other.so", "probe_full", "id=0x00610000\nclose=1\n");
  test::DaemonSocket daemon;
  test::CoreProcess core({"3"}, layout.binary(), layout.dir(), daemon.coreEnd());
  ASSERT_TRUE(core.waitUntilSignalsCaught(20s));
  kill(core.pid(), SIGINT);
  ASSERT_EQ(core.wait(60s), 0);
  EXPECT_EQ(core.err(), "");
  EXPECT_THAT(core.out(), Not(HasSubstr("refblks: ")));
  const auto journal = layout.journal();
  const auto late = indexOfPrefix(journal, "ghost Late alarm=1 log=1 cancel=0 ipc=");
  EXPECT_LT(indexOf(journal, "ghost Unload"), late);
  EXPECT_LT(late, indexOf(journal, "other Unload")) << ::testing::PrintToString(journal);
}

// A plug-in that keeps a block and never gives it back is named at the default
// log level when the core exits, with its count; one that gives its block back
// is not, and the level-0 report stays below the default threshold.
TEST(BadPluginProcess, APluginUnloadedHoldingBlocksIsNamedAtTheDefaultLevel) {
  test::DeviceLayout layout;
  // Both keep the core's memory status alarm and its status document; the
  // hoarder's decrefs name another plug-in, so the core ignores them.
  layout.addProbe("plugins", "hoarder.so", "probe_full",
                  "id=0x00210000\nkeep=1\ndecrefsource=0x00220000\nalarm=" + kRecv + "\n");
  layout.addProbe("plugins", "keeper.so", "probe_full", "id=0x00230000\nkeep=1\nalarm=" + kRecv + "\n");
  test::CoreProcess core({}, layout.binary(), layout.dir());
  ASSERT_EQ(core.wait(60s), 0) << core.out();
  const auto out = core.out();
  EXPECT_THAT(layout.journal("hoarder"), Contains(StartsWith("hoarder OnEvent kind=4 src=80000000")));
  EXPECT_THAT(out, HasSubstr("\x1b[0m plug-in 21:hoarder was unloaded still holding 2 kept event reference(s): it "
                             "never posted their decrefs\n"))
      << out;
  EXPECT_THAT(out, Not(HasSubstr(":keeper was unloaded"))) << out;
  EXPECT_THAT(out, Not(HasSubstr("refblks: "))) << "the level-0 report stays below the default threshold";
}

// The same in this process, where the core is destroyed while the thread posts
// and the thread is then let go.
TEST(BadPlugin, PostsAfterUnloadRaceTheCoresDestructionHarmlessly) {
  test::ScopedWorkingDirectory cwd;
  test::ScopedCore core;
  const auto pluginDir = fs::path(core->exePath()).parent_path() / "plugins";
  fs::create_directory(pluginDir);
  fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/probe_full.so", pluginDir / "ghost.so");
  test::writeWholeFile("ghost.cfg", "id=0x00600000\nlinger=1\nalarm=" + kRecv + "\n");
  core->loadPlugins();
  core->openPlugins();
  core->RequestStop();
  core->runDispatcher();
  core->closePlugins();
  core->unloadPlugins();
  {
    test::StdoutCapture capture;
    core.destroy();
    EXPECT_THAT(capture.text(), Not(HasSubstr("refblks: ")));
  }
  test::writeWholeFile("ghost.release", "");
  const auto journal = [] { return test::readWholeFile("journal.txt"); };
  ASSERT_TRUE(eventually([&] { return journal().find("ghost Late end") != std::string::npos; }));
  EXPECT_THAT(journal(), HasSubstr("ghost Late end alarm=1 log=1 cancel=1 ipc=1\n")) << "refused once the core is gone";
  EXPECT_EQ(refBlockCount.load(), 0u);
}

// A reader call that outlives "Close" holds the unload pass, and every plug-in
// after it stays loaded, until the call returns; then the pass completes.
TEST(BadPluginProcess, AReadThatOutlivesCloseHoldsTheUnloadPassUntilItReturns) {
  test::DeviceLayout layout;
  layout.addProbe("plugins", "holder.so", "probe_full", "id=0x00700000\nreader=1\nwait=1\nreadhold=1\nclose=5\n");
  layout.addProbe("plugins", "after.so", "probe_full", "id=0x00710000\nclose=1\n");
  test::DaemonSocket daemon;
  test::CoreProcess core({"3"}, layout.binary(), layout.dir(), daemon.coreEnd());
  ASSERT_TRUE(core.waitUntilSignalsCaught(20s));
  kill(core.pid(), SIGINT);

  ASSERT_TRUE(eventually([&] {
    return hasLine(layout.journal(), "holder Read holding") && core.out().find("Unloading 70:holder") != std::string::npos;
  }));
  EXPECT_TRUE(stillRunning(core.pid()));
  const auto held = layout.journal();
  EXPECT_TRUE(hasLine(held, "after Close"));
  EXPECT_FALSE(hasLine(held, "holder Unload"));
  EXPECT_FALSE(hasLine(held, "after Unload")) << "plug-ins after the held one stay loaded";
  EXPECT_THAT(core.out(), Not(HasSubstr("Unloading 71:after")));

  test::writeWholeFile(layout.dir() + "/holder.release", "");
  ASSERT_EQ(core.wait(60s), 0);
  EXPECT_EQ(core.err(), "");
  const auto journal = layout.journal();
  EXPECT_LT(indexOf(journal, "holder Read end"), indexOf(journal, "holder Unload"));
  EXPECT_LT(indexOf(journal, "holder Unload"), indexOf(journal, "after Unload"));
  EXPECT_LT(indexOf(journal, "after Unload"), journal.size());
}

// "OnIpcResult" runs on the I/O thread: while it blocks, events still flow
// between plug-ins and packets for the daemon are still accepted; incoming
// packets, the stop signal and the writes wait for the I/O thread, and go on
// once it is free.
TEST(BadPluginProcess, AnIpcResultThatBlocksHoldsOnlyTheIoThread) {
  test::DeviceLayout layout;
  layout.addProbe("plugins", "blocker.so", "probe_full", "id=0x00200000\nipchold=1\n");
  layout.addProbe("plugins", "ticker.so", "probe_full", "id=0x00210000\nworker=1\nticker=5\ntickipc=1\n");
  layout.addProbe("plugins", "watcher.so", "probe_full", "id=0x00220000\nalarm=" + kRecv + "\n");
  test::DaemonSocket daemon;
  test::CoreProcess core({"3"}, layout.binary(), layout.dir(), daemon.coreEnd());
  ASSERT_TRUE(core.waitUntilSignalsCaught(20s));
  // The ticker's packets, by tick, as the daemon reads them until the core is gone.
  std::mutex mutex;
  std::vector<uint32_t> ticksReceived;
  std::thread reader([&] {
    while (const auto packet = daemon.receive(60s)) {
      uint32_t header[4] = {};
      if (packet->size() < sizeof header) continue;
      std::memcpy(header, packet->data(), sizeof header);
      std::lock_guard lock(mutex);
      if (header[1] == 0x00210000) ticksReceived.push_back(header[3]);
    }
  });
  // Ends the core before the reader is joined when the test stops early.
  const auto stopEarly = [&](std::thread* t) {
    if (core.pid() > 0) kill(core.pid(), SIGKILL);
    t->join();
  };
  std::unique_ptr<std::thread, decltype(stopEarly)> joinReader(&reader, stopEarly);
  ASSERT_TRUE(eventually([&] {
    const auto journal = layout.journal();
    return hasLine(journal, "blocker Open") && hasLine(journal, "ticker Tick ");
  }));
  ASSERT_TRUE(daemon.send(test::ipcPacket(0x02000000, 0x100, "")));
  ASSERT_TRUE(eventually([&] { return hasLine(layout.journal("blocker"), "blocker OnIpcResult holding"); }));

  // Ticks journaled from here on were posted while the I/O thread was held
  // (the journal may end in a line still being written).
  const auto ticksBefore = layout.journal("ticker").size();
  // "ticker Tick <n> <alarm result> ipc=<packet result>", read whole.
  unsigned firstHeld = 0, alarmResult = 0, ipcResult = 0;
  ASSERT_TRUE(eventually([&] {
    const auto ticks = layout.journal("ticker");
    for (size_t i = ticksBefore; i < ticks.size(); ++i) {
      int end = 0;
      if (std::sscanf(ticks[i].c_str(), "ticker Tick %u %u ipc=%u%n", &firstHeld, &alarmResult, &ipcResult, &end) ==
              3 &&
          static_cast<size_t>(end) == ticks[i].size())
        return true;
    }
    return false;
  }));
  EXPECT_EQ(std::to_string(alarmResult) + " " + std::to_string(ipcResult), "0 0")
      << "the alarm is queued and the packet accepted";
  const auto delivered = [&](uint32_t tick) {
    return hasLine(layout.journal("watcher"),
                   "watcher OnEvent kind=4 src=210000 len=" + std::to_string(5 + std::to_string(tick).size()) +
                       " data=tick " + std::to_string(tick));
  };
  EXPECT_TRUE(eventually([&] { return delivered(firstHeld + 2); })) << "the dispatcher goes on";

  ASSERT_TRUE(daemon.send(test::ipcPacket(0x02000000, 0x100, "")));
  kill(core.pid(), SIGINT);
  ASSERT_TRUE(eventually([&] { return delivered(firstHeld + 4); }));
  EXPECT_TRUE(stillRunning(core.pid()));
  EXPECT_FALSE(hasLine(layout.journal(), "ticker Close")) << "the stop waits for the I/O thread";
  const auto blocker = layout.journal("blocker");
  EXPECT_EQ(std::count(blocker.begin(), blocker.end(), "blocker OnIpcResult len=16"), 1) << "so does the second packet";

  test::writeWholeFile(layout.dir() + "/blocker.release", "");
  ASSERT_EQ(core.wait(60s), 0);
  joinReader.reset();
  EXPECT_EQ(core.err(), "");
  EXPECT_THAT(layout.journal("ticker"), Contains("ticker Close"));
  // A packet posted while the I/O thread was held is written once it is free.
  std::lock_guard lock(mutex);
  EXPECT_THAT(ticksReceived, Contains(firstHeld));
}

}  // namespace
}  // namespace tl::core
