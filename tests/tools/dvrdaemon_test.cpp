// The daemon stand-in driving the real core: commands on its standard input
// reach a plug-in, the plug-in's answer lands in the packet journal, and
// SIGTERM becomes the stop packet that ends both with status 0.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "support/test_core.h"

namespace tl::core {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

bool waitForText(const std::string& path, const std::string& text) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    if (test::readWholeFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(DvrDaemon, SendsCommandsJournalsAnswersAndStopsTheCoreOnSigterm) {
  // The stand-in starts the core itself, with a plain exec: an emulated
  // stand-in cannot start an emulated core without binfmt_misc.
  if (test::underEmulator()) GTEST_SKIP() << "the stand-in execs the core directly, which needs a native core";
  test::DeviceLayout layout;
  layout.addProbe("plugins", "echo.so", "probe_full", "id=0x00120000\nipcecho=1\nloadwait=300\n");
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  test::CoreProcess daemon({"-j", "packets.txt", "-n", "standin", "-v", "4.5", layout.binary()}, DVRDAEMON_BINARY,
                           layout.dir(), test::InheritedFd{input[0], 0});
  ASSERT_TRUE(waitForText(layout.dir() + "/journal.txt", "echo Open"));
  const std::string commands = "send 0x12 0x100 hello\nnonsense\n";
  ASSERT_EQ(write(input[1], commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));

  EXPECT_TRUE(waitForText(layout.dir() + "/packets.txt",
                          "packet len=21 address=0x01200000 type=256 word=0 payload=68656c6c6f\n"))
      << test::readWholeFile(layout.dir() + "/packets.txt");
  kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(daemon.wait(20s), 0);
  close(input[1]);
  EXPECT_THAT(daemon.err(), HasSubstr("not understood: nonsense"));
  const auto lines = layout.journal("echo");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "echo OnIpcResult len=21"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "echo Unload"), lines.end());
  EXPECT_THAT(daemon.out(), ::testing::Not(HasSubstr("disconnected"))) << "stopped by the packet, not the channel";
  EXPECT_THAT(test::readWholeFile(layout.dir() + "/core.xml"), HasSubstr(R"(Filename="standin" Version="4.5")"));
}

}  // namespace
}  // namespace tl::core
