// The real dvrcore binary: command line, usage text, stop signals, exit status.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/command_line.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

using namespace std::chrono_literals;
using test::CoreProcess;
using test::Console;

TEST(CommandLine, OptionsComeFirstAndThePipeNumberEndsTheScan) {
  struct Case {
    std::vector<const char*> args;
    bool help;
    int pipeFd;
  } cases[] = {
      {{}, false, -1},
      {{"-h"}, true, -1},
      {{"-x", "-h"}, true, -1},
      {{"-x"}, false, -1},
      {{"--help"}, false, -1},  // only a second character 'h' asks for help
      {{"7", "-h"}, false, 7},
      {{"-x", "12"}, false, 12},
      {{"abc"}, false, 0},
      {{"5abc"}, false, 5},
      {{"3", "9"}, false, 3},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"dvrcore"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto parsed = parseCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(parsed.help, c.help) << c.args.size();
    EXPECT_EQ(parsed.pipeFd, c.pipeFd) << c.args.size();
  }
}

TEST(Process, HelpPrintsVersionAndUsageAndExitsZero) {
  for (const auto& args : {std::vector<std::string>{"-h"}, std::vector<std::string>{"-x", "-h"}}) {
    CoreProcess p(args);
    EXPECT_EQ(p.wait(10s), 0);
    EXPECT_EQ(p.err(), std::string("core version 26.0.1.0\nUsage: ") + DVRCORE_BINARY + " <pipe>\n");
    EXPECT_EQ(p.out(), "");
  }
}

// Arguments that do not ask for help start the core on the descriptor they
// name, and it runs until stopped.
TEST(Process, EachStopSignalStopsTheCoreWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    int pipeFd;
    int signal;
  } cases[] = {
      {{"3"}, 3, SIGINT},
      {{"7", "-h"}, 7, SIGTERM},
      {{"abc"}, 0, SIGQUIT},
  };
  // A signal mask survives exec: a daemon that starts the core with the stop
  // signals blocked must still be able to stop it.
  for (const bool blockedInParent : {false, true}) {
    for (const auto& c : cases) {
      test::DaemonSocket daemon;
      sigset_t stopSignals, saved;
      sigemptyset(&stopSignals);
      for (int signal : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&stopSignals, signal);
      pthread_sigmask(blockedInParent ? SIG_BLOCK : SIG_UNBLOCK, &stopSignals, &saved);
      CoreProcess p(c.args, {}, daemon.coreEnd(c.pipeFd));
      pthread_sigmask(SIG_SETMASK, &saved, nullptr);
      ASSERT_TRUE(p.waitUntilSignalsCaught(10s)) << c.signal;
      ASSERT_EQ(kill(p.pid(), c.signal), 0);
      EXPECT_EQ(p.wait(10s), 0) << c.signal << (blockedInParent ? ", blocked in the parent" : "");
      EXPECT_EQ(p.err(), "") << c.signal;
    }
  }
}

TEST(Process, ASecondSignalDuringTheStopChangesNothing) {
  test::DaemonSocket daemon;
  CoreProcess p({"3"}, {}, daemon.coreEnd());
  ASSERT_TRUE(p.waitUntilSignalsCaught(10s));
  kill(p.pid(), SIGINT);
  kill(p.pid(), SIGINT);
  kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait(10s), 0);
}

// A console that fails loses lines, never records, and never the process:
// the log plug-in keeps every record and the core stops in order.
TEST(Process, ABrokenFullOrClosedConsoleLosesOnlyLines) {
  struct Case {
    const char* what;
    Console console;
  } cases[] = {
      {"a pipe whose reader has gone", Console::brokenPipe},
      {"a full device", Console::full},
      {"closed at start", Console::closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::DeviceLayout layout;
    std::filesystem::copy_file(LOGPI_PLUGIN, layout.dir() + "/plugins/LogPI.so");
    layout.addProbe("plugins", "p.so", "probe_full", "id=0x00120000\ncloselog=1\nclose=5\n");
    test::DaemonSocket daemon;
    CoreProcess core({"3"}, layout.binary(), layout.dir(), daemon.coreEnd(), c.console);
    ASSERT_TRUE(core.waitUntilSignalsCaught(20s));
    // Under an emulator the descriptors are the emulator's, opened before the core starts.
    if (c.console == Console::closed && !test::underEmulator()) {
      // Descriptors 0 and 1 are taken by nothing the core opens later.
      for (const int fd : {0, 1}) {
        const auto link = "/proc/" + std::to_string(core.pid()) + "/fd/" + std::to_string(fd);
        std::error_code ec;
        EXPECT_EQ(std::filesystem::read_symlink(link, ec).string(), "/dev/null") << fd;
      }
    }
    ASSERT_EQ(kill(core.pid(), SIGTERM), 0);
    EXPECT_EQ(core.wait(20s), 0) << "not SIGPIPE's 141";
    const auto log = test::readWholeFile(layout.dir() + "/LogPI.log");
    EXPECT_NE(log.find(" L25 core Loaded plugin 12:p\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" L50 12 closing now\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" L25 core Closing 05:LogPI\n"), std::string::npos) << log;
    const auto journal = layout.journal("p");
    EXPECT_FALSE(journal.empty() || journal.back() != "p Unload") << "closed and unloaded in order";
  }
}

}  // namespace
}  // namespace tl::core
