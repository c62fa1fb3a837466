// A crash or a stall names the plug-in behind it: the real core with the probe
// plug-in made to misbehave.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// What sets the crash off once the probe has opened.
enum class Trigger {
  none,      // it crashes by itself
  packet,    // a daemon packet for the probe
  overflow,  // "crasher.overflow": the probe's own thread recurses without end
  stop,      // the stop packet: the unload pass unmaps the library its thread runs in; a
             // plug-in unloaded after it holds that pass (its lent reader never returns), so
             // the core is still running when the thread meets its unmapped code
};

struct CrashCase {
  const char* name;
  const char* variant;  // the probe build
  const char* settings;
  Trigger trigger;
  int libraries;         // libraries a plug-in loaded before it brings in
  const char* thread;    // the report's thread line
  const char* inside;    // the report's inside line
  const char* function;  // the probe function a frame resolves to
  std::vector<std::string> also = {};  // further texts of the report
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class CrashReport : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashReport, NamesThePluginAndTheNextStartLogsItOnce) {
  if (!crashHandlerAvailable()) GTEST_SKIP() << "sanitizer builds keep their own crash reports";
  const auto& c = GetParam();
  test::DeviceLayout layout;
  if (c.libraries > 0) {
    // Loaded first ("bulky" < "crasher"): every module after these is still named.
    layout.addProbe("plugins", "bulky.so", "probe_libraries", "id=0x00210000\n");
    fs::create_directory(layout.dir() + "/bulky.libs");
    for (int i = 0; i < c.libraries; ++i)
      fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/probe_full.so",
                    layout.dir() + "/bulky.libs/filler" + std::to_string(i) + ".so");
  }
  layout.addProbe("plugins", "crasher.so", c.variant, std::string("id=0x00200000\n") + c.settings);
  if (c.trigger == Trigger::stop) {
    layout.addProbe("plugins", "holder.so", "probe_full", "id=0x00220000\nreader=1\nreadhold=1\n");
  }
  {
    test::DaemonSocket daemon;
    test::CoreProcess core({"3"}, layout.binary(), layout.dir(), daemon.coreEnd());
    if (c.trigger != Trigger::none) {
      ASSERT_TRUE(openedProbe(layout, "crasher"));
    }
    if (c.trigger == Trigger::packet) daemon.send(test::ipcPacket(kProbeIpcAddress, 0x100, "boom"));
    if (c.trigger == Trigger::overflow) test::writeWholeFile(layout.dir() + "/crasher.overflow", "");
    if (c.trigger == Trigger::stop) daemon.send(test::ipcPacket(0, 8, ""));
    // The signal's own exit, as without the handler.
    EXPECT_EQ(core.wait(60s), 128 + SIGSEGV) << core.err();
    const std::string report = core.err();
    EXPECT_THAT(report, HasSubstr("dvrcore crashed: SIGSEGV (SEGV_")) << report;
    EXPECT_THAT(report, HasSubstr(std::string("thread: ") + c.thread)) << report;
    EXPECT_THAT(report, HasSubstr(std::string("inside: ") + c.inside)) << report;
    if (std::string(c.inside).rfind("crasher.so", 0) == 0) {
      EXPECT_THAT(report, HasSubstr("crasher.so: ")) << "the plug-in's deliveries so far\n" << report;
    }
    for (const auto& text : c.also) {
      EXPECT_THAT(report, HasSubstr(text)) << report;
    }

    // A frame in the plug-in's module that addr2line resolves to the faulting function.
    std::vector<std::pair<std::string, std::string>> probeFrames;  // module, offset
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
      const auto plus = line.find("crasher.so+0x");
      const auto space = line.find(' ', 2);
      if (line.rfind("  #", 0) != 0 || plus == std::string::npos || space == std::string::npos) continue;
      const auto moduleEnd = plus + std::string("crasher.so").size();
      const auto offsetEnd = line.find(' ', moduleEnd);
      probeFrames.emplace_back(line.substr(space + 1, moduleEnd - space - 1),
                               line.substr(moduleEnd + 1, offsetEnd - moduleEnd - 1));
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

  // The next start, with a plug-in that behaves, reports it at level 100,
  // once; the one after does not.
  layout.addProbe("plugins", "crasher.so", "probe_full", "id=0x00200000\n");
  fs::remove(layout.dir() + "/crasher.overflow");
  fs::remove(layout.dir() + "/plugins/holder.so");
  for (int run = 0; run < 2; ++run) {
    test::CoreProcess core({}, layout.binary(), layout.dir());
    EXPECT_EQ(core.wait(60s), 0) << core.out();
    EXPECT_EQ(countOf(core.out(), "the previous run crashed"), run == 0 ? 1 : 0) << core.out();
    if (run == 0) {
      EXPECT_THAT(core.out(), HasSubstr(std::string("inside: ") + c.inside));
    }
  }
  EXPECT_FALSE(fs::exists(layout.dir() + "/" + kCrashFileName));
  EXPECT_TRUE(fs::exists(layout.dir() + "/" + kReportedCrashFileName));
}

INSTANTIATE_TEST_SUITE_P(
    Probe, CrashReport,
    ::testing::Values(
        CrashCase{"OnEvent", "probe_full", "alarm=0x2000000\ncrash=1\n", Trigger::none, 0, "the main thread",
                  "crasher.so \"OnEvent\", delivering an event of kind alarm from 0x", "probeCrash"},
        CrashCase{"Open", "probe_full", "crash=2\n", Trigger::none, 0, "the main thread", "crasher.so \"Open\"",
                  "probeCrash"},
        CrashCase{"Worker", "probe_full", "worker=1\ncrash=3\n", Trigger::none, 0,
                  "the lent worker thread of crasher.so", "crasher.so \"IOCTL 1\"", "probeCrash"},
        CrashCase{"OnIpcResult", "probe_full", "crash=4\n", Trigger::packet, 0, "the I/O thread",
                  "crasher.so \"OnIpcResult\"", "probeCrash"},
        CrashCase{"StackOverflow", "probe_full", "alarm=0x2000000\noverflow=1\n", Trigger::none, 0,
                  "the main thread", "crasher.so \"OnEvent\"", "probeOverflow"},
        // A plug-in before it brought in more modules than a fixed table holds.
        CrashCase{"AfterManyLibraries", "probe_full", "crash=2\n", Trigger::none, 200, "the main thread",
                  "crasher.so \"Open\"", "probeCrash"},
        // Every thread has an alternate stack, the plug-in's own too.
        CrashCase{"PluginThreadOverflow", "probe_stray", "", Trigger::overflow, 0,
                  "a thread the core did not create (tid ", "no plug-in call", "probeOverflow",
                  {"\"probe stray\"), started by /", "/plugins/crasher.so+0x"}},
        // The thread a plug-in left running crashes once its library is unmapped.
        CrashCase{"ThreadAfterUnload", "probe_stray", "", Trigger::stop, 0, "a thread the core did not create (tid ",
                  "no plug-in call", "strayLoop",
                  {"\"probe stray\"), started by /", "is no longer mapped; it was /",
                   "unloaded most recently: crasher.so ", " (no longer mapped)\n"}}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

// Where a crash signal came from: the kernel names a fault address, a sender
// is named by its process id, and a signal the core raised itself says so.
struct OriginCase {
  const char* name;
  int signal;
  enum class Sender { kill, tgkillMainThread, sigqueue, pluginAbort } sender;
  const char* origin;  // after "dvrcore crashed: SIGxxx, "; "sent by pid " is followed by the test's pid
};

void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }

class CrashOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(CrashOrigin, NamesWhoSentTheSignal) {
  if (!crashHandlerAvailable()) GTEST_SKIP() << "sanitizer builds keep their own crash reports";
  const auto& c = GetParam();
  using Sender = OriginCase::Sender;
  test::DeviceLayout layout;
  layout.addProbe("plugins", "crasher.so", "probe_stray", "id=0x00200000\n");
  test::DaemonSocket daemon;
  test::CoreProcess core({"3"}, layout.binary(), layout.dir(), daemon.coreEnd());
  ASSERT_TRUE(openedProbe(layout, "crasher"));
  switch (c.sender) {
    case Sender::kill: ASSERT_EQ(kill(core.pid(), c.signal), 0); break;
    case Sender::tgkillMainThread: ASSERT_EQ(syscall(SYS_tgkill, core.pid(), core.pid(), c.signal), 0); break;
    case Sender::sigqueue: ASSERT_EQ(sigqueue(core.pid(), c.signal, sigval{7}), 0); break;
    case Sender::pluginAbort: test::writeWholeFile(layout.dir() + "/crasher.abort", ""); break;
  }
  EXPECT_EQ(core.wait(60s), 128 + c.signal) << core.err();
  std::string origin = c.origin;
  if (origin == "sent by pid ") origin += std::to_string(getpid()) + " (";
  const std::string report = core.err();
  EXPECT_THAT(report, HasSubstr(std::string("dvrcore crashed: SIG") + sigabbrev_np(c.signal) + ", " + origin))
      << report;
  EXPECT_THAT(report, Not(HasSubstr("fault address"))) << report;
  EXPECT_THAT(report, Not(HasSubstr("code 42949"))) << report;
  if (c.sender == Sender::tgkillMainThread) {
    EXPECT_THAT(report, HasSubstr("thread: the main thread")) << report;
  }
  EXPECT_THAT(test::readWholeFile(layout.dir() + "/" + kCrashFileName), HasSubstr(origin));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CrashOrigin,
    ::testing::Values(OriginCase{"KillSegv", SIGSEGV, OriginCase::Sender::kill, "sent by pid "},
                      OriginCase{"KillAbort", SIGABRT, OriginCase::Sender::kill, "sent by pid "},
                      OriginCase{"TgkillBus", SIGBUS, OriginCase::Sender::tgkillMainThread, "sent by pid "},
                      OriginCase{"SigqueueIll", SIGILL, OriginCase::Sender::sigqueue, "sent by pid "},
                      OriginCase{"PluginAbort", SIGABRT, OriginCase::Sender::pluginAbort,
                                 "raised by the process itself"}),
    [](const ::testing::TestParamInfo<OriginCase>& info) { return std::string(info.param.name); });

// A working folder where the crash file cannot be replaced: the crash file is
// bind-mounted onto itself, in a mount namespace of this test's own, so that
// it can be neither renamed nor removed (read-only too, unless `writable`).
class PinnedCrashFile {
 public:
  PinnedCrashFile(const std::string& path, bool writable) : path_(path) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return;
    mounted_ = true;
    if (!writable && mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) return;
    ok_ = true;
  }
  ~PinnedCrashFile() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool mounted_ = false;
  bool ok_ = false;
};

struct PinnedCase {
  const char* name;
  bool writable;       // the pinned file can still be written (emptied, replaced)
  const char* notice;  // what a start that finds the report says on standard error, after kCannotRemove
};

constexpr char kCannotRemove[] = "dvrcore: dvrcore.crash cannot be renamed to dvrcore.crash.reported nor removed (";

void PrintTo(const PinnedCase& c, std::ostream* os) { *os << c.name; }

class PinnedCrashReport : public ::testing::TestWithParam<PinnedCase> {};

TEST_P(PinnedCrashReport, IsNamedOnStandardErrorAndNeverReportedTwice) {
  if (!crashHandlerAvailable()) GTEST_SKIP() << "sanitizer builds keep their own crash reports";
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const auto& c = GetParam();
  test::DeviceLayout layout;
  const std::string file = layout.dir() + "/" + kCrashFileName;
  layout.addProbe("plugins", "crasher.so", "probe_full", "id=0x00200000\ncrash=2\n");
  {
    test::CoreProcess core({}, layout.binary(), layout.dir());
    ASSERT_EQ(core.wait(60s), 128 + SIGSEGV) << core.err();
  }
  const std::string firstReport = test::readWholeFile(file);
  ASSERT_THAT(firstReport, HasSubstr("crasher.so \"Open\""));
  const PinnedCrashFile pinned(file, c.writable);
  if (!pinned.ok()) GTEST_SKIP() << "no private mount namespace here";
  layout.addProbe("plugins", "crasher.so", "probe_full", "id=0x00200000\n");
  fs::remove(layout.dir() + "/journal.txt");

  // The first start after the crash; then it crashes too, sent a SIGSEGV.
  {
    test::DaemonSocket daemon;
    test::CoreProcess core({"3"}, layout.binary(), layout.dir(), daemon.coreEnd());
    ASSERT_TRUE(openedProbe(layout, "crasher"));
    ASSERT_EQ(kill(core.pid(), SIGSEGV), 0);
    EXPECT_EQ(core.wait(60s), 128 + SIGSEGV) << core.err();
    EXPECT_THAT(core.err(), HasSubstr(kCannotRemove)) << core.err();
    EXPECT_THAT(core.err(), HasSubstr(c.notice)) << core.err();
    // Logged only when it can be marked as reported.
    EXPECT_EQ(countOf(core.out(), "the previous run crashed"), c.writable ? 1 : 0) << core.out();
    if (c.writable) {
      EXPECT_THAT(core.out(), HasSubstr("inside: crasher.so \"Open\""));
    } else {
      EXPECT_THAT(core.err(), HasSubstr("dvrcore: this report could not be written to dvrcore.crash: "))
          << core.err();
    }
  }
  // Each later start: the second crash once where it could be written, and never the first again.
  for (int run = 0; run < 2; ++run) {
    test::CoreProcess core({}, layout.binary(), layout.dir());
    EXPECT_EQ(core.wait(60s), 0) << core.out();
    EXPECT_EQ(countOf(core.out(), "the previous run crashed"), c.writable && run == 0 ? 1 : 0) << core.out();
    EXPECT_THAT(core.out(), Not(HasSubstr("inside: crasher.so \"Open\""))) << core.out();
    if (c.writable && run == 0) {
      EXPECT_THAT(core.out(), HasSubstr("sent by pid ")) << core.out();
    }
    if (!c.writable) {
      EXPECT_THAT(core.err(), HasSubstr(c.notice)) << core.err();
    }
  }
  if (!c.writable) {
    EXPECT_EQ(test::readWholeFile(file), firstReport);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Folder, PinnedCrashReport,
    ::testing::Values(PinnedCase{"ReadOnly", false, "is not logged, so that no crash is reported twice"},
                      PinnedCase{"Writable", true, "emptied it instead, so that its crash is reported once"}),
    [](const ::testing::TestParamInfo<PinnedCase>& info) { return std::string(info.param.name); });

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
