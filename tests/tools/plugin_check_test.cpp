// dvrcore-plugin-check run as its authors run it: on the shipped plug-ins,
// which it must pass, and on the probe plug-in set to commit each fault it
// reports, which it must name in its own line and fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_core.h"

namespace tl::core {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

struct CheckRun {
  int status;
  std::string out;
};

// Runs the checker on `plugins` from a fresh folder; the device folder it
// lays out goes to "device" there so nothing is left in /tmp.
CheckRun runChecker(const std::string& dir, const std::vector<std::string>& plugins) {
  std::vector<std::string> args{"-k", dir + "/device"};
  args.insert(args.end(), plugins.begin(), plugins.end());
  test::CoreProcess checker(args, PLUGIN_CHECK_BINARY, dir);
  const int status = checker.wait(60s);
  return {status, checker.out() + checker.err()};
}

TEST(PluginCheck, FindsNoFaultInTheShippedPlugins) {
  const std::string dir = test::makeTempDir();
  const std::string examples = EXAMPLE_PLUGIN_DIR;
  const auto run = runChecker(dir, {LOGPI_PLUGIN, examples + "/camera.so", examples + "/recorder.so",
                                    examples + "/client.so"});
  EXPECT_EQ(run.status, 0) << run.out;
  for (const char* file : {"LogPI.so", "camera.so", "recorder.so", "client.so"})
    EXPECT_THAT(run.out, HasSubstr(std::string(file) + ": no fault found")) << run.out;
  EXPECT_THAT(run.out, HasSubstr("recorder.so: id 0b (address word 0x000b0000); receives video; answers searches"));
  fs::remove_all(dir);
}

struct FaultCase {
  const char* name;
  const char* variant;   // the probe build
  const char* settings;  // its "<stem>.cfg"
  std::vector<const char*> lines;
};

// gtest prints the case by its name.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class PluginCheckFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(PluginCheckFault, NamesTheFaultAndFails) {
  const auto& c = GetParam();
  const std::string dir = test::makeTempDir();
  const std::string plugin = dir + "/" + c.name + ".so";
  fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/" + c.variant + ".so", plugin);
  test::writeWholeFile(dir + "/" + c.name + ".cfg", c.settings);
  const auto run = runChecker(dir, {plugin});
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
                  {"foreign.so: FAULT posted a search result from a thread that is not its search call's"}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tl::core
