// dvrcore-plugin-check run as its authors run it: on the shipped plug-ins,
// which it must pass, and on the probe plug-in set to commit each fault it
// reports, which it must name in its own line and fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/crash_report.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

struct CheckRun {
  int status;
  std::string out;
};

// Runs the checker on `plugins` from a fresh folder, with `options` before
// them; the device folder it lays out goes to "device" there so nothing is
// left in /tmp.
CheckRun runChecker(const std::string& dir, const std::vector<std::string>& plugins,
                    const std::vector<std::string>& options = {"--seconds", "1"}) {
  std::vector<std::string> args{"-k", dir + "/device"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), plugins.begin(), plugins.end());
  test::CoreProcess checker(args, PLUGIN_CHECK_BINARY, dir);
  const int status = checker.wait(60s);
  return {status, checker.out() + checker.err()};
}

// The default run: long enough for the recorder to get key frames and answer.
TEST(PluginCheck, FindsNoFaultInTheShippedPlugins) {
  const std::string dir = test::makeTempDir();
  const std::string examples = EXAMPLE_PLUGIN_DIR;
  const auto run = runChecker(dir, {LOGPI_PLUGIN, examples + "/camera.so", examples + "/recorder.so",
                                    examples + "/client.so"},
                              {});
  EXPECT_EQ(run.status, 0) << run.out;
  for (const char* file : {"LogPI.so", "camera.so", "recorder.so", "client.so"})
    EXPECT_THAT(run.out, HasSubstr(std::string(file) + ": no fault found")) << run.out;
  EXPECT_THAT(run.out, HasSubstr("recorder.so: id 0b (address word 0x000b0000); receives video; answers searches"));
  EXPECT_THAT(run.out, HasSubstr("dvrcore-plugin-check: sent in 3 s: 75 video frames at 25 fps (3 key frames, one a "
                                 "second)"));
  EXPECT_THAT(run.out, ContainsRegex("recorder\\.so: received [^\n]*video \\([1-9][0-9]* key frames\\); kept"));
  fs::remove_all(dir);
}

TEST(PluginCheck, HelpGoesToStandardOutputAndExitsZero) {
  const std::string dir = test::makeTempDir();
  test::CoreProcess checker({"--help"}, PLUGIN_CHECK_BINARY, dir);
  EXPECT_EQ(checker.wait(10s), 0);
  EXPECT_THAT(checker.out(), HasSubstr("usage: dvrcore-plugin-check"));
  EXPECT_THAT(checker.out(), HasSubstr("--seconds N"));
  EXPECT_THAT(checker.out(), HasSubstr("--search FILE"));
  EXPECT_EQ(checker.err(), "");
  test::CoreProcess wrong({"--seconds", "0", "x.so"}, PLUGIN_CHECK_BINARY, dir);
  EXPECT_EQ(wrong.wait(10s), 2);
  EXPECT_THAT(wrong.err(), HasSubstr("--seconds takes a whole number of seconds from 1 to 3600"));
  fs::remove_all(dir);
}

// The search request is the file's bytes; only the plug-in's settings files
// go into the device folder; the report says what was sent and what the
// plug-in received, kept, gave back and answered.
TEST(PluginCheck, SendsTheSearchRequestFileAndSaysWhatEachPluginGot) {
  const std::string dir = test::makeTempDir();
  const std::string plugin = dir + "/answers.so";
  fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/probe_search.so", plugin);
  test::writeWholeFile(dir + "/answers.cfg", "id=0x00200000\nvideo=0x2000000\nkeep=1\nrelease=1\nresults=3\n");
  test::writeWholeFile(dir + "/answers.xml", "<Answers/>\n");
  test::writeWholeFile(dir + "/answers.c", "int answers;\n");
  test::writeWholeFile(dir + "/request.bin", "find camera 7 from 10:00");
  const auto run = runChecker(dir, {plugin}, {"--seconds", "1", "--search", dir + "/request.bin"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.out, HasSubstr("dvrcore-plugin-check: sent in 1 s: 25 video frames at 25 fps (1 key frame, one a "
                                 "second); a search for kind video with 24 bytes of request data"));
  EXPECT_THAT(run.out, HasSubstr("answers.so: received 1 config, 25 video (1 key frame); kept 26 block(s), gave back "
                                 "26; answered searches with 3 result(s)"));
  EXPECT_THAT(test::readWholeFile(dir + "/device/journal.txt"), HasSubstr("len=24 data=find camera 7 from 10:00"));
  EXPECT_TRUE(fs::exists(dir + "/device/answers.cfg"));
  EXPECT_TRUE(fs::exists(dir + "/device/answers.xml"));
  EXPECT_FALSE(fs::exists(dir + "/device/answers.c"));
  fs::remove_all(dir);
}

// Two plug-ins with one id: the core keeps the first loaded; the posts of the
// one it kept are never blamed on the one it dropped, whichever the command
// line names first.
TEST(PluginCheck, BlamesOnlyTheDroppedPluginOfTwoWithOneId) {
  const std::string dir = test::makeTempDir();
  for (const char* name : {"first", "second"}) {
    fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/probe_full.so", dir + "/" + name + ".so");
    test::writeWholeFile(dir + "/" + name + ".cfg", "id=0x00200000\nworker=1\nticker=50\npostall=1\n");
  }
  const auto run = runChecker(dir, {dir + "/second.so", dir + "/first.so"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_THAT(run.out, HasSubstr("second.so: FAULT the core did not keep it: plug-in id 20 is already taken"));
  EXPECT_THAT(run.out, HasSubstr("first.so: no fault found"));
  EXPECT_THAT(run.out, Not(HasSubstr("after its \"Unload\""))) << run.out;
  fs::remove_all(dir);
}

enum class Run {
  short_,    // --seconds 1
  default_,  // the checker's own length: the fault shows only in a run that long
};

struct FaultCase {
  const char* name;
  const char* variant;   // the probe build
  const char* settings;  // its "<stem>.cfg"
  std::vector<const char*> lines;
  Run length = Run::short_;
  bool crashes = false;  // named from the core's crash report, which sanitizer builds leave out
};

// gtest prints the case by its name.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class PluginCheckFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(PluginCheckFault, NamesTheFaultAndFails) {
  const auto& c = GetParam();
  if (c.crashes && !crashHandlerAvailable()) GTEST_SKIP() << "the sanitizer keeps its own crash report";
  const std::string dir = test::makeTempDir();
  const std::string plugin = dir + "/" + c.name + ".so";
  fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/" + c.variant + ".so", plugin);
  test::writeWholeFile(dir + "/" + c.name + ".cfg", c.settings);
  const auto run = c.length == Run::short_ ? runChecker(dir, {plugin}) : runChecker(dir, {plugin}, {});
  EXPECT_EQ(run.status, 1) << run.out;
  for (const char* line : c.lines) EXPECT_THAT(run.out, HasSubstr(line)) << run.out;
  EXPECT_THAT(run.out, Not(HasSubstr(std::string(c.name) + ".so: no fault found")));
  fs::remove_all(dir);
}

constexpr const char* kAlarms = "id=0x00200000\nalarm=0x2000000\n";

INSTANTIATE_TEST_SUITE_P(
    Probe, PluginCheckFault,
    ::testing::Values(
        FaultCase{"missing", "probe_no_unload", "id=0x00200000\n",
                  {"missing.so: FAULT does not export \"Unload\": the core refuses the plug-in (load code -101)",
                   "load code -101 (\"missing Load()/Unload()\")"}},
        FaultCase{"misspelt", "probe_misspelt", kAlarms,
                  {"misspelt.so: FAULT exports \"onEvent\", not \"OnEvent\""}},
        FaultCase{"refused", "probe_full", "id=0x00200000\nload=-5\n",
                  {"refused.so: FAULT the core refused it at \"Load\": load code -5 (\"load code -5\")"}},
        FaultCase{"idzero", "probe_full", "id=0x20\n",
                  {"idzero.so: FAULT its address word 0x20 names plug-in id 0", "did you mean 0x00200000?"}},
        FaultCase{"logpiid", "probe_full", "id=0x00050000\n", {"logpiid.so: FAULT its id 05 is the log plug-in's"}},
        FaultCase{"firstid", "probe_full", "id=0x00060000\n", {"firstid.so: FAULT its id 06 is reserved"}},
        FaultCase{"closedid", "probe_full", "id=0x00080000\n", {"closedid.so: FAULT its id 08 is reserved"}},
        FaultCase{"slow", "probe_full", "id=0x00200000\nalarm=0x2000000\neventsleep=30\n",
                  {"slow.so: FAULT 3 of its deliveries of kind alarm took longer than 5 ms"}},
        FaultCase{"wrongsource", "probe_full", "id=0x00200000\nalarm=0x2000000\nkeep=1\ndecrefsource=0\n",
                  {"wrongsource.so: FAULT posted a decref with source 0x0, not its own address word 0x200000",
                   "event block(s) and never gave them back"}},
        FaultCase{"twice", "probe_full", "id=0x00200000\nalarm=0x2000000\nkeep=1\ndecreftwice=1\n",
                  {"twice.so: FAULT gave a block back twice"}},
        FaultCase{"notheld", "probe_full", "id=0x00200000\nalarm=0x2000000\nbaddecref=6\n",
                  {"notheld.so: FAULT posted a decref for 0x", "a block it does not hold"}},
        // The lingering thread posts an alarm, a log record, a cancel and a
        // packet in turn: whichever comes first after "Unload" is named.
        FaultCase{"late", "probe_full", "id=0x00200000\nlinger=1\n",
                  {"late.so: FAULT posted a", " event after its \"Unload\" had returned, from a thread it left running"}},
        FaultCase{"lent", "probe_full", "id=0x00200000\nreader=1\nreadhold=1\n",
                  {"lent.so: FAULT its lent reader thread had not returned 3 s after \"Close\""}},
        FaultCase{"nocancel", "probe_search", "id=0x00200000\ngate=1\n",
                  {"nocancel.so: FAULT its search call was still running 3 s after the search was cancelled"}},
        FaultCase{"foreign", "probe_search", "id=0x00200000\nresults=3\nforeign=1\n",
                  {"foreign.so: FAULT posted a search result from a thread that is not its search call's"}},
        // A call that does not return, named with its entry point and thread.
        FaultCase{"stuckclose", "probe_full", "id=0x00200000\nclosehold=1\n",
                  {"stuckclose.so: FAULT \"Close\" had not returned after 3 s on the core's main thread: no event "
                   "is delivered and the core neither starts nor stops until it returns"}},
        FaultCase{"stuckipc", "probe_full", "id=0x00200000\nipchold=1\n",
                  {"stuckipc.so: FAULT \"OnIpcResult\" had not returned after 3 s on the core's I/O thread: daemon "
                   "packets and the stop wait until it returns"}},
        FaultCase{"stuckevent", "probe_full", "id=0x00200000\nalarm=0x2000000\neventhold=1\n",
                  {"stuckevent.so: FAULT \"OnEvent\" had not returned after 3 s on the core's main thread, "
                   "delivering an alarm event"}},
        // A crash, named with the entry point it was inside, or as the
        // plug-in's own code on a thread of its own.
        FaultCase{"crashevent", "probe_full", "id=0x00200000\nalarm=0x2000000\ncrash=1\n",
                  {"crashevent.so: FAULT crashed the core with SIGSEGV inside \"OnEvent\"",
                   "the core's crash report, with a backtrace: "},
                  Run::short_, true},
        FaultCase{"crashipc", "probe_full", "id=0x00200000\ncrash=4\n",
                  {"crashipc.so: FAULT crashed the core with SIGSEGV inside \"OnIpcResult\""}, Run::short_, true},
        // Timed faults a short run never reaches: a thread's crash 1 s after
        // "Open", a double decref 2 s after it, posts every 50 ms from "Close"
        // on that outlast "Unload".
        FaultCase{"timercrash", "probe_full", "id=0x00200000\ntimer=1000\ntimed=1\n",
                  {"timercrash.so: FAULT crashed the core with SIGSEGV in its own code",
                   "outside any call from the core"},
                  Run::default_, true},
        FaultCase{"timerdecref", "probe_full", "id=0x00200000\nalarm=0x2000000\nkeep=1\ntimer=2000\ntimed=2\n",
                  {"timerdecref.so: FAULT gave a block back twice"}, Run::default_},
        FaultCase{"closeticker", "probe_full", "id=0x00200000\ncloseticker=50\n",
                  {"closeticker.so: FAULT posted a log event after its \"Unload\" had returned"}, Run::default_}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tl::core
