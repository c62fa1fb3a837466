// Plugin: load and open codes, the lifecycle of the entry points and lent
// threads, the acceptance test and the delivery fallbacks, with real dlopen of
// the probe plug-ins in this process.
#include "events/post_event.h"
#include "plugin/plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "events/data_block.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Setting value the probes get for the interest words they should receive; 0x4000000, used below
// for pos and for a search provider's video word, is a different bit.
const std::string kRecv = "0x2000000";

// A core whose temp directory is also the working directory, with probes
// copied into its plugins/ folder.
class PluginTest : public ::testing::Test {
 protected:
  // The probes' .cfg files and journal.txt live in the core's own temp directory, which is also
  // made the working directory for the test.
  void SetUp() override {
    dir = fs::path(core->exePath()).parent_path().string();
    fs::create_directory(dir + "/plugins");
    ASSERT_EQ(chdir(dir.c_str()), 0);
  }
  // Leaves the temp directory so the working directory does not outlive the test.
  void TearDown() override { ASSERT_EQ(chdir("/"), 0); }

  // Loads one probe by full path, without the core's own pass; the journal below shows idlen=7 for
  // these arguments.
  std::shared_ptr<Plugin> load(const std::string& stem, const std::string& settings,
                               const std::string& variant = "probe_full") {
    const auto path = place(stem, settings, variant);
    return Plugin::loadPlugin(path, dvrCorePostEvent, "machine", 7);
  }
  std::string place(const std::string& stem, const std::string& settings, const std::string& variant) {
    const auto path = dir + "/plugins/" + stem + ".so";
    // Each stem gets its own copy of the chosen variant, so several probes of one variant load as
    // separate files.
    fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/" + variant + ".so", path, fs::copy_options::overwrite_existing);
    test::writeWholeFile(dir + "/" + stem + ".cfg", settings);
    return path;
  }
  // The entries of one plug-in's journal lines ("Load", "Open", ...).
  std::vector<std::string> calls(const std::string& stem) {
    std::vector<std::string> result;
    std::istringstream text(test::readWholeFile(dir + "/journal.txt"));
    for (std::string line; std::getline(text, line);)
      if (line.rfind(stem + " ", 0) == 0) result.push_back(line.substr(stem.size() + 1));
    return result;
  }
  // Prefix match, so "IOCTL 2 start" also finds "IOCTL 2 start len=5".
  static bool has(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; });
  }

  test::ScopedCore core;
  std::string dir;
};

TEST_F(PluginTest, LoadCodesAndTexts) {
  test::writeWholeFile(dir + "/plugins/garbage.so", "this is not a shared object");
  // A file that is not a shared object fails before Load: code 79, the error names the file, no
  // library is kept and no load time is taken.
  auto garbage = Plugin::loadPlugin(dir + "/plugins/garbage.so", dvrCorePostEvent, "", 0);
  EXPECT_EQ(garbage->loadCode(), 79);
  EXPECT_THAT(garbage->errorText(), HasSubstr("garbage.so"));
  EXPECT_EQ(garbage->library(), nullptr);
  EXPECT_EQ(garbage->loadTimeNs(), 0);

  // A probe without the Load and Unload entry points gets -101 and is never called.
  auto noUnload = load("nounload", "", "probe_no_unload");
  EXPECT_EQ(noUnload->loadCode(), -101);
  EXPECT_EQ(noUnload->errorText(), "missing Load()/Unload()");
  EXPECT_EQ(noUnload->library(), nullptr);
  EXPECT_THAT(calls("nounload"), IsEmpty()) << "Load is never called";

  // A negative code returned by Load becomes the load code unchanged.
  auto refused = load("refused", "load=-5\n");
  EXPECT_EQ(refused->loadCode(), -5);
  EXPECT_EQ(refused->errorText(), "load code -5");
  EXPECT_EQ(refused->library(), nullptr);
  EXPECT_GT(refused->loadTimeNs(), 0);
  refused.reset();
  // After a refused load the probe never sees Unload; the journal holds just its one Load line.
  EXPECT_EQ(calls("refused"), std::vector<std::string>{"Load size=40 version=4 idlen=7"}) << "no Unload";

  auto good = load("good", "id=0x00120000\n");
  EXPECT_EQ(good->loadCode(), 0);
  EXPECT_NE(good->library(), nullptr);
  // The log id is byte 2 of the id: 0x00120000 gives 0x12.
  EXPECT_EQ(good->logId(), 0x12u);
  EXPECT_EQ(good->fileName(), "good.so");
  EXPECT_EQ(good->displayName(), "good");
  EXPECT_THAT(good->errorText(), IsEmpty());
}

TEST_F(PluginTest, AnUntouchedDescriptionMeansIdZeroAndNothingElse) {
  // With empty settings the probe leaves its description alone, so these are the values the
  // plug-in reports for an untouched one.
  auto plain = load("plain", "");
  EXPECT_EQ(plain->address(), 0u);
  EXPECT_EQ(plain->desc().size, 112u);
  EXPECT_EQ(plain->desc().version, 3u);
  EXPECT_EQ(plain->desc().closeOrder, 0u);
  EXPECT_EQ(plain->desc().videoWord | plain->desc().logWord, 0u);
}

TEST_F(PluginTest, OpenCloseAndUnloadInOrder) {
  auto p = load("life", "");
  p->open();
  p->open();  // a second open does nothing
  EXPECT_EQ(p->openCode(), 0);
  EXPECT_GT(p->openTimeNs(), 0);
  p->close();
  p->unload();
  // A second unload adds no Unload line; the size check below proves each call was made once.
  p->unload();
  p.reset();  // already closed and unloaded: nothing more
  const auto c = calls("life");
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[1], "Open");
  EXPECT_EQ(c[2], "Close");
  EXPECT_EQ(c[3], "Unload");
}

TEST_F(PluginTest, MissingCloseMeansNotOpenedAndNoReader) {
  // reader=1 asks for a read thread, which does not start since Open is never called.
  auto p = load("noclose", "reader=1\n", "probe_no_close");
  p->open();
  // Without Close the open is refused with -102 before Open is called.
  EXPECT_EQ(p->openCode(), -102);
  EXPECT_EQ(p->errorText(), "missing Open()/Close()");
  EventParms e = AlarmEvt{};
  EXPECT_FALSE(p->deliverEvent(e)) << "OnEvent is not resolved for a plug-in that is not open";
  p.reset();
  const auto c = calls("noclose");
  EXPECT_FALSE(has(c, "Open"));
  EXPECT_FALSE(has(c, "Read"));
  EXPECT_FALSE(has(c, "OnEvent"));
  EXPECT_TRUE(has(c, "Unload")) << "a plug-in never opened still sees Unload";
}

TEST_F(PluginTest, LentThreadsRunUntilCloseAndAreJoinedBeforeUnload) {
  // worker=1 lends a thread through IOCTL 1 and reader=1 one through Read mode 1; wait=1 keeps
  // both calls blocked until the plug-in is closed.
  auto p = load("lender", "worker=1\nreader=1\nwait=1\n");
  p->ProvideWorkerThreadIf();
  p->open();
  p->close();  // lets both calls return
  p->unload();
  const auto c = calls("lender");
  auto at = [&](const std::string& prefix) {
    return std::find_if(c.begin(), c.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }) - c.begin();
  };
  ASSERT_TRUE(has(c, "IOCTL 1 start"));
  ASSERT_TRUE(has(c, "Read start mode=1 requester=0 second=null"));
  // Both lent calls end before Unload, so the threads were joined first.
  EXPECT_LT(at("IOCTL 1 end"), at("Unload"));
  EXPECT_LT(at("Read end"), at("Unload"));
  // Read returns only after Close, so the reader ran until closing.
  EXPECT_LT(at("Close"), at("Read end"));
}

TEST_F(PluginTest, NoWorkerWithoutIoctlAndNoThreadsUnlessAsked) {
  // A probe without IOCTL gets no worker even when its settings ask for one.
  auto noIoctl = load("noioctl", "worker=1\n", "probe_no_onevent_no_ioctl");
  noIoctl->ProvideWorkerThreadIf();
  auto notAsked = load("notasked", "");
  notAsked->ProvideWorkerThreadIf();
  notAsked->open();
  noIoctl.reset();
  notAsked.reset();
  EXPECT_FALSE(has(calls("noioctl"), "IOCTL"));
  EXPECT_FALSE(has(calls("notasked"), "IOCTL"));
  EXPECT_FALSE(has(calls("notasked"), "Read"));
}

TEST_F(PluginTest, DeliveryFallsBackToIoctlForExactConfigThenToWrite) {
  // Each row: probe variant, settings, event kind, the expected return of deliverEvent and the
  // journal line of the call that took the event.
  struct Case {
    const char* variant;
    const char* settings;
    uint64_t kind;
    bool kept;
    const char* journaled;  // the call that took the event, or null
  } cases[] = {
      {"probe_full", "keep=1\n", DVR_KIND_ALARM, true, "OnEvent kind=4"},
      {"probe_full", "keep=256\n", DVR_KIND_ALARM, false, "OnEvent kind=4"},  // only the low 8 bits count
      {"probe_no_onevent", "keep=1\nwriteflag=1\n", DVR_KIND_CONFIG, true, "IOCTL 2 start len=5"},
      {"probe_no_onevent", "keep=0\nwriteflag=1\n", DVR_KIND_CONFIG, false, "IOCTL 2 start len=5"},
      {"probe_no_onevent", "keep=1\nwriteflag=1\n", DVR_KIND_CONFIG | DVR_KIND_VARIANT, true,
       "Write size=232 kind=4100 len=5"},
      {"probe_no_onevent", "keep=1\nwriteflag=1\n", DVR_KIND_ALARM, true, "Write size=232 kind=4 len=5"},
      {"probe_no_onevent", "keep=1\n", DVR_KIND_ALARM, false, nullptr},
      {"probe_no_onevent_no_ioctl", "keep=1\n", DVR_KIND_CONFIG, false, nullptr},
  };
  // Without OnEvent only the exact config kind goes through IOCTL 2, where keep decides the
  // result; other kinds go to Write only with writeflag=1; without IOCTL a config event reaches
  // nothing.
  int n = 0;
  for (const auto& c : cases) {
    const std::string stem = "fallback" + std::to_string(n++);
    auto p = load(stem, c.settings, c.variant);
    p->open();
    // Four characters and the terminator make the 5 bytes journaled as len=5.
    char data[] = "<x/>";
    EventParms e = ConfigEvt{};
    e.kind = c.kind;
    e.data = data;
    e.dataLength = 5;
    EXPECT_EQ(p->deliverEvent(e), c.kept) << stem;
    const auto log = calls(stem);
    if (c.journaled == nullptr)
      EXPECT_FALSE(has(log, "OnEvent") || has(log, "IOCTL") || has(log, "Write")) << stem;
    else
      EXPECT_TRUE(has(log, c.journaled)) << stem << ": " << ::testing::PrintToString(log);
  }
}

TEST_F(PluginTest, IpcResultsUntilUnloadEvenAfterClose) {
  // IPC results still reach the plug-in after close; only unload stops them.
  auto p = load("ipc", "");
  p->open();
  p->close();
  const char packet[20] = {};
  p->deliverIpcResult(packet, sizeof packet);
  p->unload();
  p->deliverIpcResult(packet, sizeof packet);  // unloaded: nothing is called
  const auto c = calls("ipc");
  // Exactly one OnIpcResult line: the call after unload never reached the probe.
  EXPECT_EQ(std::count(c.begin(), c.end(), "OnIpcResult len=20"), 1);
}

TEST_F(PluginTest, AcceptanceFollowsKindsSourcesAndReceiveBits) {
  // p3 receives most kinds and has the pos bit; p0, id 0, receives only video and audio; none,
  // with just the top id bit, receives video and log.
  auto p3 = load("p3", "id=0x80030000\nvideo=" + kRecv + "\nalarm=" + kRecv + "\nlog=" + kRecv +
                           "\nanalytic=" + kRecv + "\nptz=" + kRecv + "\nserial=" + kRecv + "\npos=0x4000000\n");
  auto p0 = load("p0", "id=0\nvideo=" + kRecv + "\naudio=" + kRecv + "\n");
  auto none = load("none", "id=0x80000000\nvideo=" + kRecv + "\nlog=" + kRecv + "\n");
  // self3 carries byte 03 like p3's id and counts as p3's own source in the rows; other carries
  // 04, which no loaded plug-in has.
  const uint64_t core = DVR_ADDRESS_CORE, self3 = 0x00030000, other = 0x00040000;
  struct Case {
    Plugin* plugin;
    uint64_t kind, flags, source, destination, param;
    uint8_t stream;
    bool accepted;
  } cases[] = {
      // video: receive bit, output bit back to its own source, extra kind bits
      {p3.get(), 1, DVR_FLAG_LIVE, other, 0, 0, 0, true},
      {p3.get(), 1, DVR_FLAG_LIVE, self3, 0, 0, 0, false},
      {p3.get(), 1, DVR_FLAG_LIVE, self3, 0, 0, DVR_STREAM_OUTPUT, true},
      {p3.get(), 0x4001, DVR_FLAG_LIVE, self3, 0, 0, 0, true},
      {p0.get(), 0x4001, DVR_FLAG_LIVE, other, 0, 0, 0, false},
      {none.get(), 0x4001, DVR_FLAG_LIVE, other, 0, 0, 0, true},
      {p0.get(), 1, DVR_FLAG_LIVE, other, 0, 0, 0, true},
      {p3.get(), 2, DVR_FLAG_LIVE, other, 0, 0, 0, false},  // no audio bit
      {p0.get(), 2, DVR_FLAG_LIVE, other, 0, 0, 0, true},
      {p0.get(), 2, DVR_FLAG_LIVE, 0x7F00FFFF, 0, 0, 0, false},  // its own source (id 0)
      // receive bits of the other kinds
      {p3.get(), 4, 0, core, 0, 0, 0, true},
      {p0.get(), 4, 0, core, 0, 0, 0, false},
      {p3.get(), 8, 0, other, 0, 0, 0, true},
      {p3.get(), 0x10, 0, other, 0, 0, 0, true},
      {p3.get(), 0x400, 0, other, 0, 0, 0, false},  // the stored-provider bit is not a receive bit
      {p3.get(), 0x10000, 0, other, 0, 0, 0, true},
      {p3.get(), 0x10000, 0, self3, 0, 0, 0, false},
      {p3.get(), 0x10000, 0, self3, 0, 1, 0, true},
      // watchdog: back to its source only
      {p3.get(), 0x20, 0, self3, 0, 0, 0, true},
      {p3.get(), 0x20, 0, other, 0, 0, 0, false},
      {none.get(), 0x20, 0, core, 0, 0, 0, true},
      // log: never to its own source
      {p3.get(), 0x40, DVR_FLAG_LIVE, other, 0, 0, 0, true},
      {p3.get(), 0x40, DVR_FLAG_LIVE, self3, 0, 0, 0, false},
      {none.get(), 0x40, DVR_FLAG_LIVE, core, 0, 0, 0, false},
      {p0.get(), 0x40, DVR_FLAG_LIVE, core, 0, 0, 0, false},  // no log bit
      // config: everyone, its own source only with a non-zero param
      {p3.get(), 0x100, 0, core, 0, 0, 0, true},
      {p0.get(), 0x100, 0, core, 0, 0, 0, true},
      {none.get(), 0x100, 0, core, 0, 0, 0, false},
      {none.get(), 0x100, 0, core, 0, 1, 0, true},
      {p3.get(), 0x100, 0, self3, 0, 0, 0, false},
      {p3.get(), 0x4100, 0, other, 0, 0, 0, true},
      // stored data: only the plug-in its destination names, whatever the kind
      {p3.get(), 8, DVR_FLAG_STORED, other, 0x00031234, 0, 0, true},
      {p3.get(), 1, DVR_FLAG_STORED, other, 0x00041234, 0, 0, false},
      {p3.get(), 0x200, DVR_FLAG_STORED, other, 0x00030000, 0, 0, true},
      {none.get(), 0x40, DVR_FLAG_STORED, other, core, 0, 0, true},
      // kinds the core consumes, and kinds without a name
      {p3.get(), 0x200, 0, other, 0, 0, 0, false},
      {p3.get(), 0x1000, 0, other, 0, 0, 0, false},
      {p3.get(), 0x2000, 0, other, 0, 0, 0, false},
      {p3.get(), 0x8000, 0, other, 0, 0, 0, false},
      {p3.get(), 0x80, 0, other, 0, 0, 0, false},
      {p3.get(), 0, 0, other, 0, 0, 0, false},
  };
  int row = 0;
  for (const auto& c : cases) {
    EventParms e{};
    e.kind = c.kind;
    e.flags = c.flags;
    e.source = c.source;
    e.destination = c.destination;
    e.param = c.param;
    e.streamFlags = c.stream;
    EXPECT_EQ(c.plugin->acceptsEvent(e), c.accepted) << "row " << row << " plug-in " << c.plugin->fileName();
    ++row;
  }
}

TEST_F(PluginTest, SearchProvidersAndTheReadFallback) {
  // reader=1 plus bit 0x4000000 in the video word makes a search provider once open; kRecv in that
  // word does not.
  auto viaRead = load("viaread", "reader=1\nvideo=0x4000000\n", "probe_full");
  viaRead->open();
  EXPECT_TRUE(viaRead->isSearchProvider());
  auto noStoredBit = load("nobit", "reader=1\nvideo=" + kRecv + "\n", "probe_full");
  noStoredBit->open();
  EXPECT_FALSE(noStoredBit->isSearchProvider());
  char request[] = "<search/>";
  EventParms e{};
  e.data = request;
  e.dataLength = sizeof request;
  // The destination reaches Read as the requester, journaled in hex: 0x00071234 as
  // requester=71234.
  e.destination = 0x00071234;
  viaRead->deliverSearch(e);
  viaRead->close();
  EXPECT_TRUE(has(calls("viaread"), "Read start mode=1 requester=71234 second=null"));
}

TEST_F(PluginTest, AKeptBlockLivesUntilThePluginsDecref) {
  // Both probes take alarms; only the keeper keeps the delivered block, the passer just reads it.
  place("keeper", "id=0x00070000\nalarm=" + kRecv + "\nkeep=1\n", "probe_full");
  place("passer", "id=0x00080001\nalarm=" + kRecv + "\n", "probe_full");
  // Unlike load(), the core itself loads and opens every probe placed in plugins/.
  core->loadPlugins();
  core->openPlugins();
  std::string payload(120, 'a');
  AlarmEvt alarm;
  alarm.source = DVR_ADDRESS_CORE;
  alarm.data = payload.data();
  alarm.dataLength = 120;
  ASSERT_EQ(core->postEvent(alarm), 0u);
  core->RequestStop();
  // The stop is requested first; runDispatcher still delivers the queued alarm before it returns,
  // as the checks below show.
  core->runDispatcher();
  // One reference block is alive, held once under log id 7, the keeper; the passer, log id 08,
  // holds none.
  EXPECT_EQ(refBlockCount.load(), 1u);
  EXPECT_EQ(refsHeld[7].load(), 1u);
  EXPECT_EQ(refsHeld[8].load(), 0u);
  EXPECT_EQ(refsHeld[0].load(), 0u);
  EXPECT_TRUE(has(calls("passer"), "OnEvent kind=4 src=80000000 len=120"));
  core->closePlugins();  // the keeper posts its decref while closing
  core->unloadPlugins();
  EXPECT_EQ(refBlockCount.load(), 0u);
  EXPECT_EQ(refsHeld[7].load(), 0u);
}

TEST_F(PluginTest, PluginNamesForReports) {
  place("zeta", "id=0x00000000\n", "probe_full");
  place("Recorder.v2", "id=0x00090000\n", "probe_full");
  core->loadPlugins();
  EXPECT_EQ(core->pluginNameForId(0), "Core") << "even with a plug-in of id 0";
  // The report name cuts Recorder.v2.so at the first dot, while the log tag below keeps "v2" and
  // is lower-cased.
  EXPECT_EQ(core->pluginNameForId(9), "Recorder");
  EXPECT_EQ(core->pluginNameForId(0x33), "unknown");
  EXPECT_EQ(core->log().tagOf(9), "recorder.v2");
  EXPECT_EQ(core->log().tagOf(0), "zeta") << "a plug-in with id 0 takes over the core's tag";
  core->unloadPlugins();
}

}  // namespace
}  // namespace tl::core

namespace tl::core {
namespace {

// Threads that call into a plug-in (IPC results, direct log delivery, searches)
// race the close and unload passes: the library must not be closed under them.
TEST_F(PluginTest, CallsInFlightFinishBeforeTheLibraryCloses) {
  // Twenty rounds give the close and unload passes many chances to meet calls in flight; each
  // round uses a new stem.
  for (int round = 0; round < 20; ++round) {
    const std::string stem = "busy" + std::to_string(round);
    // The log word gets the same value as kRecv, so the LogEvt deliveries below are taken.
    auto p = load(stem, "log=0x2000000\n");
    p->open();
    std::atomic<bool> go{true};
    std::vector<std::thread> callers;
    // Thread 0 posts IPC results, threads 1 and 2 deliver log events, each in a loop until go is
    // cleared.
    for (int t = 0; t < 3; ++t) {
      // t is captured by value since the loop variable changes; everything else is shared by
      // reference.
      callers.emplace_back([&, t] {
        const char packet[16] = {};
        while (go.load()) {
          if (t == 0) {
            p->deliverIpcResult(packet, sizeof packet);
          } else {
            EventParms e = LogEvt{};
            p->deliverEventFromAnyThread(e);
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    p->close();
    p->unload();  // must wait for the calls in flight, then close the library
    EXPECT_EQ(p->library(), nullptr);
    // Callers keep calling after unload until here; as in the IPC test above, calls after unload
    // do not reach the probe.
    go = false;
    for (auto& c : callers) c.join();
  }
}

}  // namespace
}  // namespace tl::core
