// A crash or a stall names the plug-in behind it: the real core with the probe
// plug-in made to misbehave.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <vector>
#include <thread>

#include "core/crash_report.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

constexpr uint32_t kProbeIpcAddress = 0x20u << 20;

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The function `addr2line` finds at `offset` of `module`.
std::string functionAt(const std::string& module, const std::string& offset) {
  const std::string tool = test::underEmulator() ? "aarch64-linux-gnu-addr2line" : "addr2line";
  const std::string command = tool + " -f -e '" + module + "' " + offset;
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char line[512];
    if (fgets(line, sizeof line, pipe) != nullptr) out = line;
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool waitForText(const std::function<std::string()>& read, const std::string& text,
                 std::chrono::milliseconds timeout = 30s) {
  return test::eventually([&] { return read().find(text) != std::string::npos; }, timeout);
}

// Waits until the probe `stem` has journaled "Open".
bool openedProbe(const test::DeviceLayout& layout, const std::string& stem) {
  return test::eventually([&] {
    const auto lines = layout.journal(stem);
    return std::find(lines.begin(), lines.end(), stem + " Open") != lines.end();
  });
}

struct CrashCase {
  const char* name;
  const char* settings;
  bool packet;           // the crash comes with a daemon packet for the probe
  const char* thread;    // the report's thread line
  const char* inside;    // the report's plug-in and entry point
  const char* function;  // the probe function a frame resolves to
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class CrashReport : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashReport, NamesThePluginAndTheNextStartLogsItOnce) {
  if (!crashHandlerAvailable()) GTEST_SKIP() << "sanitizer builds keep their own crash reports";
  const auto& c = GetParam();
  test::DeviceLayout layout;
  layout.addProbe("plugins", "crasher.so", "probe_full", std::string("id=0x00200000\n") + c.settings);
  {
    test::DaemonSocket daemon;
    test::CoreProcess core({"3"}, layout.binary(), layout.dir(), daemon.coreEnd());
    if (c.packet) {
      ASSERT_TRUE(openedProbe(layout, "crasher"));
      daemon.send(test::ipcPacket(kProbeIpcAddress, 0x100, "boom"));
    }
    // The signal's own exit, as without the handler.
    EXPECT_EQ(core.wait(60s), 128 + SIGSEGV) << core.err();
    const std::string report = core.err();
    EXPECT_THAT(report, HasSubstr("dvrcore crashed: SIGSEGV")) << report;
    EXPECT_THAT(report, HasSubstr(std::string("thread: ") + c.thread)) << report;
    EXPECT_THAT(report, HasSubstr(std::string("inside: crasher.so ") + c.inside)) << report;
    EXPECT_THAT(report, HasSubstr("crasher.so: ")) << "the plug-in's deliveries so far\n" << report;

    // A frame in the plug-in's module that addr2line resolves to the faulting function.
    std::vector<std::pair<std::string, std::string>> probeFrames;  // module, offset
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
      const auto plus = line.find("crasher.so+0x");
      const auto space = line.find(' ', 2);
      if (line.rfind("  #", 0) != 0 || plus == std::string::npos || space == std::string::npos) continue;
      const auto moduleEnd = plus + std::string("crasher.so").size();
      probeFrames.emplace_back(line.substr(space + 1, moduleEnd - space - 1), line.substr(moduleEnd + 1));
    }
    ASSERT_FALSE(probeFrames.empty()) << report;
    bool found = false;
    for (const auto& [module, offset] : probeFrames) found = found || functionAt(module, offset) == c.function;
    EXPECT_TRUE(found) << "no frame resolves to " << c.function << "\n" << report;

    const std::string file = layout.dir() + "/" + kCrashFileName;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0) << "no crash file";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file holds the report as standard error showed it (an emulator adds its own line after).
    EXPECT_THAT(report, HasSubstr(test::readWholeFile(file)));
  }

  // The next start reports it at level 100, once; the one after does not.
  test::writeWholeFile(layout.dir() + "/crasher.cfg", "id=0x00200000\n");
  for (int run = 0; run < 2; ++run) {
    test::CoreProcess core({}, layout.binary(), layout.dir());
    EXPECT_EQ(core.wait(60s), 0) << core.out();
    EXPECT_EQ(countOf(core.out(), "the previous run crashed"), run == 0 ? 1 : 0) << core.out();
    if (run == 0) {
      EXPECT_THAT(core.out(), HasSubstr(std::string("inside: crasher.so ") + c.inside));
    }
  }
  EXPECT_FALSE(fs::exists(layout.dir() + "/" + kCrashFileName));
  EXPECT_TRUE(fs::exists(layout.dir() + "/" + kReportedCrashFileName));
}

INSTANTIATE_TEST_SUITE_P(
    Probe, CrashReport,
    ::testing::Values(
        CrashCase{"OnEvent", "alarm=0x2000000\ncrash=1\n", false, "the main thread",
                  "\"OnEvent\", delivering an event of kind alarm from 0x", "probeCrash"},
        CrashCase{"Open", "crash=2\n", false, "the main thread", "\"Open\"", "probeCrash"},
        CrashCase{"Worker", "worker=1\ncrash=3\n", false, "the lent worker thread of crasher.so", "\"IOCTL 1\"",
                  "probeCrash"},
        CrashCase{"OnIpcResult", "crash=4\n", true, "the I/O thread", "\"OnIpcResult\"", "probeCrash"},
        CrashCase{"StackOverflow", "alarm=0x2000000\noverflow=1\n", false, "the main thread", "\"OnEvent\"",
                  "probeOverflow"}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

struct StallCase {
  const char* name;
  const char* settings;
  bool packet;
  bool stopFirst;  // the daemon stops the core during the stall: it ends in the shutdown
  const char* line;
  const char* returned;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StallWatchdog : public ::testing::TestWithParam<StallCase> {};

TEST_P(StallWatchdog, NamesTheCallThatHoldsAThreadAndSaysWhenItReturns) {
  const auto& c = GetParam();
  test::DeviceLayout layout;
  layout.addProbe("plugins", "staller.so", "probe_full", std::string("id=0x00200000\n") + c.settings);
  test::DaemonSocket daemon;
  test::CoreProcess core({"3"}, layout.binary(), layout.dir(), daemon.coreEnd());
  if (c.packet) {
    ASSERT_TRUE(openedProbe(layout, "staller"));
    daemon.send(test::ipcPacket(kProbeIpcAddress, 0x100, "hold"));
  }
  EXPECT_TRUE(waitForText([&] { return core.out(); }, c.line)) << core.out();
  if (c.stopFirst) {
    daemon.send(test::ipcPacket(0, 8, ""));
    test::writeWholeFile(layout.dir() + "/staller.release", "");
  } else {
    test::writeWholeFile(layout.dir() + "/staller.release", "");
    EXPECT_TRUE(waitForText([&] { return core.out(); }, c.returned)) << core.out();
    daemon.send(test::ipcPacket(0, 8, ""));
  }
  EXPECT_EQ(core.wait(60s), 0) << core.out();
  EXPECT_EQ(countOf(core.out(), c.returned), 1) << core.out();
}

INSTANTIATE_TEST_SUITE_P(
    Probe, StallWatchdog,
    ::testing::Values(
        StallCase{"OnEvent", "alarm=0x2000000\neventhold=1\n", false, false,
                  "staller.so has been inside \"OnEvent\" for 3 s on the main thread, delivering an event of kind alarm",
                  "staller.so returned from \"OnEvent\" after"},
        StallCase{"OnEventEndingInTheShutdown", "alarm=0x2000000\neventhold=1\n", false, true,
                  "staller.so has been inside \"OnEvent\" for 3 s on the main thread, delivering an event of kind alarm",
                  "staller.so returned from \"OnEvent\" after"},
        StallCase{"OnIpcResult", "ipchold=1\n", true, false,
                  "staller.so has been inside \"OnIpcResult\" for 3 s on the I/O thread",
                  "staller.so returned from \"OnIpcResult\" after"}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

TEST(ShutdownWait, SaysWhichPluginsLentThreadItWaitsFor) {
  test::DeviceLayout layout;
  layout.addProbe("plugins", "waiter.so", "probe_full", "id=0x00200000\nreader=1\nreadhold=1\n");
  test::DaemonSocket daemon;
  test::CoreProcess core({"3"}, layout.binary(), layout.dir(), daemon.coreEnd());
  ASSERT_TRUE(openedProbe(layout, "waiter"));
  daemon.send(test::ipcPacket(0, 8, ""));
  EXPECT_TRUE(waitForText([&] { return core.out(); },
                          "shutdown has waited 3 s for waiter.so: its lent reader thread to return from \"Read\"; "
                          "1 delivery so far"))
      << core.out();
  test::writeWholeFile(layout.dir() + "/waiter.release", "");
  EXPECT_EQ(core.wait(60s), 0) << core.out();
}

// A stop signal goes to a thread that runs the core (the main thread, or the
// I/O thread whose handler takes it), never to the watchdog, which only sleeps
// and looks and must not stand between a stop and the core.
TEST(StopSignals, OnlyTheMainAndIoThreadsCanTakeAStop) {
  if (test::underEmulator()) GTEST_SKIP() << "/proc shows the emulator's threads, not the guest's";
  test::DeviceLayout layout;
  test::DaemonSocket daemon;
  test::CoreProcess core({"3"}, layout.binary(), layout.dir(), daemon.coreEnd());
  // The status document is written after the open pass: every thread of the core has started.
  ASSERT_TRUE(test::eventually(
      [&] { return test::readWholeFile(layout.dir() + "/core.xml").find("<Modules") != std::string::npos; }));
  const std::string tasks = "/proc/" + std::to_string(core.pid()) + "/task";
  std::vector<std::string> takers;
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::istringstream status(test::readWholeFile(task.path().string() + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigBlk:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) == 0)
        takers.push_back(task.path().filename().string());
  }
  EXPECT_EQ(takers.size(), 2u) << "threads that can take SIGTERM: " << ::testing::PrintToString(takers);
  daemon.send(test::ipcPacket(0, 8, ""));
  EXPECT_EQ(core.wait(30s), 0) << core.out();
}

}  // namespace
}  // namespace tl::core
