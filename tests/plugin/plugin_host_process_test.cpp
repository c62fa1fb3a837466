// The plug-in host as the device runs it: the real dvrcore in a temp layout
// with probe plug-ins, stopped by SIGINT; what it prints and what the probes
// journal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "support/test_core.h"

namespace tl::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kRecv = "0x2000000";

// Runs the core of `layout` until its load and open passes are done, stops it
// with SIGINT and returns its standard output.
std::string runAndStop(const test::DeviceLayout& layout) {
  test::DaemonSocket daemon;
  test::CoreProcess core({"3"}, layout.binary(), layout.dir(), daemon.coreEnd());
  EXPECT_TRUE(core.waitUntilSignalsCaught(20s));
  kill(core.pid(), SIGINT);
  EXPECT_EQ(core.wait(30s), 0);
  EXPECT_EQ(core.err(), "");
  return core.out();
}

// The text of each line after the tag, in order.
std::vector<std::string> messages(const std::string& out) {
  std::vector<std::string> result;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("\x1b[0m ");
    if (at != std::string::npos) result.push_back(line.substr(at + 5));
  }
  return result;
}

std::vector<std::string> withPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> result;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(result),
               [&](const auto& l) { return l.rfind(prefix, 0) == 0; });
  return result;
}

TEST(PluginHost, DiscoveryAndLoadOrderAcrossBothFolders) {
  test::DeviceLayout layout;
  layout.addProbe("protected-plugins", "LogPI.so", "probe_no_unload");  // ignored by the scan
  layout.addProbe("plugins", "LogPI.so", "probe_full", "id=0x00050000\n");
  layout.addProbe("protected-plugins", "b.so", "probe_full", "id=0x00010000\n");
  layout.addProbe("plugins", "dup.so", "probe_no_unload");  // the name is taken already
  layout.addProbe("protected-plugins", "dup.so", "probe_full", "id=0x00020000\n");
  layout.addProbe("plugins", "A.so", "probe_full", "id=0x00030000\n");
  layout.addProbe("plugins", "c.so", "probe_full", "id=0x00040000\n");
  layout.addProbe("plugins", "zz_kDVRpi.so", "probe_full", "id=0x00050000\n");  // same id as LogPI: loads
  layout.addProbe("protected-plugins", "x.SO", "probe_no_unload");
  layout.addProbe("protected-plugins", ".so", "probe_no_unload");
  fs::create_directory(layout.dir() + "/plugins/d.so");
  fs::create_directory(layout.dir() + "/elsewhere");
  layout.addProbe("elsewhere", "real.so", "probe_full", "id=0x00060001\n");
  fs::rename(layout.dir() + "/real.cfg", layout.dir() + "/link.cfg");
  fs::create_symlink(layout.dir() + "/elsewhere/real.so", layout.dir() + "/plugins/link.so");

  const auto out = messages(runAndStop(layout));
  EXPECT_EQ(withPrefix(out, "Loaded plugin"),
            (std::vector<std::string>{"Loaded plugin 05:zz_kDVRpi", "Loaded plugin 03:A", "Loaded plugin 01:b",
                                      "Loaded plugin 04:c", "Loaded plugin 02:dup", "Loaded plugin 06:link"}));
  EXPECT_THAT(withPrefix(out, "Failed to load"), ::testing::IsEmpty());
  // The log plug-in was loaded first, during start-up, and opened at once.
  const auto journal = layout.journal();
  ASSERT_GE(journal.size(), 2u);
  EXPECT_EQ(journal[0], "LogPI Load size=40 version=4 idlen=65");
  EXPECT_EQ(journal[1], "LogPI Open");
  // Id 6 stands first in the list, the log plug-in last.
  EXPECT_EQ(withPrefix(out, "Opening"),
            (std::vector<std::string>{"Opening 06:link", "Opening 05:zz_kDVRpi", "Opening 03:A", "Opening 01:b",
                                      "Opening 04:c", "Opening 02:dup"}));
  EXPECT_THAT(withPrefix(out, "Closing"), ::testing::Contains("Closing 05:LogPI"));
}

TEST(PluginHost, FailedLoadsClashesAndCloseOrder) {
  test::DeviceLayout layout;
  test::writeWholeFile(layout.dir() + "/plugins/garbage.so", "not an object");
  layout.addProbe("plugins", "nounload.so", "probe_no_unload");
  layout.addProbe("plugins", "refuses.so", "probe_full", "load=-5\n");
  layout.addProbe("plugins", "noclose.so", "probe_no_close", "id=0x00110000\nclose=3\n");
  layout.addProbe("plugins", "anon1.so", "probe_full", "id=0x80000000\n");
  layout.addProbe("plugins", "anon2.so", "probe_full", "id=0x80000000\n");  // clashes with anon1
  layout.addProbe("plugins", "k1.so", "probe_full", "id=0x00210000\nclose=1\n");
  layout.addProbe("plugins", "k5.so", "probe_full", "id=0x00220000\nclose=5\n");
  layout.addProbe("plugins", "eight.so", "probe_full", "id=0x00080000\nclose=9\n");

  const auto out = messages(runAndStop(layout));
  const auto failed = withPrefix(out, "Failed to load plugin");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_THAT(failed[0], HasSubstr("Failed to load plugin garbage.so: "));
  EXPECT_EQ(failed[1], "Failed to load plugin nounload.so: missing Load()/Unload()");
  EXPECT_EQ(failed[2], "Failed to load plugin refuses.so: load code -5");
  EXPECT_EQ(withPrefix(out, "pluginId"),
            std::vector<std::string>{"pluginId 00 already loaded from anon1.so trying to load anon2.so"});
  EXPECT_EQ(layout.journal("anon2"),
            (std::vector<std::string>{"anon2 Load size=40 version=4 idlen=65", "anon2 Unload"}));

  // Id 8 is dropped before the close pass, quietly; then larger keys close
  // (and unload) first, equal keys by name. Without "plugins/LogPI.so" the log
  // plug-in slot holds a plug-in without a library, listed like the others.
  EXPECT_EQ(withPrefix(out, "Closing"), (std::vector<std::string>{"Closing 22:k5", "Closing 11:noclose",
                                                                  "Closing 21:k1", "Closing 00:anon1",
                                                                  "Closing 00:LogPI"}));
  EXPECT_EQ(withPrefix(out, "Unloading"),
            (std::vector<std::string>{"Unloading 22:k5", "Unloading 11:noclose", "Unloading 21:k1",
                                      "Unloading 00:anon1", "Unloading 00:LogPI"}));
  const auto journal = layout.journal();
  const auto at = [&](const std::string& line) { return std::find(journal.begin(), journal.end(), line) - journal.begin(); };
  EXPECT_LT(at("eight Unload"), at("k5 Close"));
  EXPECT_LT(at("k5 Unload"), at("k1 Unload"));
  // Not opened: no Open, no Close; the status document still reaches it
  // through IOCTL code 2, and it is unloaded normally.
  const auto noclose = layout.journal("noclose");
  EXPECT_EQ(noclose.front(), "noclose Load size=40 version=4 idlen=65");
  EXPECT_THAT(noclose, ::testing::Not(::testing::Contains(::testing::HasSubstr("Open"))));
  EXPECT_THAT(noclose, ::testing::Not(::testing::Contains(::testing::HasSubstr("Close"))));
  EXPECT_THAT(noclose, ::testing::Contains(::testing::StartsWith("noclose IOCTL 2 start")));
  EXPECT_EQ(noclose.back(), "noclose Unload");
}

// The plug-in with id 8 is closed and unloaded before any other plug-in is
// closed, even while the I/O thread is still inside another plug-in's packet
// call with its copy of the list.
TEST(PluginHost, IdEightIsUnloadedFirstEvenWhileTheIoThreadDelivers) {
  test::DeviceLayout layout;
  layout.addProbe("plugins", "a.so", "probe_full", "id=0x00120000\nipchold=1\nclose=1\n");
  layout.addProbe("plugins", "c.so", "probe_full", "id=0x00340000\nclose=5\n");
  layout.addProbe("plugins", "e.so", "probe_full", "id=0x00080000\n");
  // Holds the dispatcher, so that the stop waits until the I/O thread is inside a.
  layout.addProbe("plugins", "w.so", "probe_full", "id=0x00560000\neventhold=1\n");
  test::DaemonSocket daemon;
  test::CoreProcess core({"3"}, layout.binary(), layout.dir(), daemon.coreEnd());
  const auto journaled = [&](const std::string& line) {
    return test::eventually([&] {
      const auto journal = layout.journal();
      return std::find(journal.begin(), journal.end(), line) != journal.end();
    });
  };
  ASSERT_TRUE(journaled("w OnEvent holding"));
  // The stop first, then a packet that holds the I/O thread in a's call.
  ASSERT_TRUE(daemon.send(test::ipcPacket(0, 8, "")));
  ASSERT_TRUE(daemon.send(test::ipcPacket(0x01200000, 0x100, "")));
  ASSERT_TRUE(journaled("a OnIpcResult holding"));
  test::writeWholeFile(layout.dir() + "/w.release", "");
  EXPECT_TRUE(journaled("c Close"));
  test::writeWholeFile(layout.dir() + "/a.release", "");
  ASSERT_EQ(core.wait(30s), 0);
  const auto journal = layout.journal();
  const auto at = [&](const std::string& line) {
    return std::find(journal.begin(), journal.end(), line) - journal.begin();
  };
  EXPECT_LT(at("e Close"), at("e Unload"));
  EXPECT_LT(at("e Unload"), at("c Close"));
  EXPECT_LT(at("c Close"), at("a Close"));
  EXPECT_THAT(core.out(), Not(HasSubstr("Closing 08:"))) << "id 8 goes quietly";
}

TEST(PluginHost, AfterTheStopLogRecordsGoStraightToTheLogPlugin) {
  test::DeviceLayout layout;
  layout.addProbe("plugins", "LogPI.so", "probe_full", "id=0x00050000\nlog=" + kRecv + "\n");
  // A larger close-order key: the talker closes while the log plug-in is still open.
  layout.addProbe("plugins", "talker.so", "probe_full", "id=0x00300000\ncloselog=1\nclose=5\n");
  const auto out = runAndStop(layout);
  EXPECT_THAT(out, HasSubstr("\x1b[36m talker\x1b[0m closing now\n"));
  const auto received = layout.journal("LogPI");
  EXPECT_THAT(received, ::testing::Contains("LogPI OnEvent kind=40 src=300000 len=11 data=closing now"));
  EXPECT_THAT(layout.journal("talker"), ::testing::Contains("talker Posted log 1")) << "refused after the stop";
}

TEST(PluginHost, TheRealLogPluginKeepsTheCoresRecords) {
  test::DeviceLayout layout;
  fs::copy_file(LOGPI_PLUGIN, layout.dir() + "/plugins/LogPI.so");
  layout.addProbe("plugins", "talker.so", "probe_full", "id=0x00300000\ncloselog=1\nclose=5\n");
  runAndStop(layout);
  const auto log = test::readWholeFile(layout.dir() + "/LogPI.log");
  EXPECT_THAT(log, HasSubstr(" L25 core Loaded plugin 30:talker\n"));
  EXPECT_THAT(log, HasSubstr(" L50 30 closing now\n"));
  EXPECT_THAT(log, HasSubstr(" L25 core Closing 05:LogPI\n"));
}

}  // namespace
}  // namespace tl::core
