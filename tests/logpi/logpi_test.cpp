// LogPI, the log plug-in: one line per record in a size-capped set of files.
// Loaded from a build with small bounds (4096 bytes, two old files).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "events/post_event.h"
#include "plugin/plugin.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class LogPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plug-in writes LogPI.log relative to the working directory, so each test runs in its own
    // fresh directory.
    dir = test::makeTempDir();
    ASSERT_EQ(chdir(dir.c_str()), 0);
    plugin = Plugin::loadPlugin(std::string(TEST_PLUGIN_DIR) + "/LogPI_small.so", dvrCorePostEvent, "", 0);
    ASSERT_EQ(plugin->loadCode(), 0);
    plugin->open();
  }
  void TearDown() override {
    // The plug-in is released before its directory is left and removed.
    plugin.reset();
    ASSERT_EQ(chdir("/"), 0);
    fs::remove_all(dir);
  }
  // A true result would mean the plug-in kept a reference to the block.
  void deliver(EventParms e) { EXPECT_FALSE(plugin->deliverEvent(e)) << "LogPI never keeps a block"; }
  static LogEvt record(uint64_t source, int32_t level, std::string_view text) {
    LogEvt e;
    e.source = source;
    e.param = static_cast<uint32_t>(level);
    e.data = const_cast<char*>(text.data());
    e.dataLength = static_cast<uint32_t>(text.size());
    return e;
  }
  std::string dir;
  std::shared_ptr<Plugin> plugin;
};

TEST_F(LogPITest, OneLinePerLiveTextRecord) {
  EXPECT_EQ(plugin->address(), 0x00050000u);
  EXPECT_NE(plugin->desc().logWord & DVR_RECEIVE_BIT, 0u);
  deliver(record(DVR_ADDRESS_CORE, 25, "Loaded plugin 30:talker\n"));
  // An inner "\n" becomes a space and the trailing "\r\n" is dropped, so the line ends "two
  // lines".
  deliver(record(0x002a0000, 75, "two\nlines\r\n"));
  auto variant = record(0x002a0000, 99, "variant counts as level 0");
  variant.kind |= DVR_KIND_VARIANT;
  deliver(variant);
  auto stored = record(0x002a0000, 99, "<stored/>");
  stored.flags = DVR_FLAG_STORED | DVR_FLAG_XML_PAYLOAD;
  deliver(stored);
  AlarmEvt alarm;
  // The stored XML record, this alarm and the newline-only record below write nothing, which
  // leaves three lines.
  deliver(alarm);
  deliver(record(0x002a0000, 50, "\n"));

  const auto text = test::readWholeFile(dir + "/LogPI.log");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << text;
  // "YYYY-MM-DD HH:MM:SS.mmm " then level, producer and text
  EXPECT_EQ(lines[0].size(), 24 + std::string("L25 core Loaded plugin 30:talker").size());
  EXPECT_EQ(lines[0][4], '-');
  EXPECT_EQ(lines[0][19], '.');
  EXPECT_EQ(lines[0].substr(24), "L25 core Loaded plugin 30:talker");
  EXPECT_EQ(lines[1].substr(24), "L75 2a two lines");
  EXPECT_EQ(lines[2].substr(24), "L0 2a variant counts as level 0");
}

TEST_F(LogPITest, FilesRotateWithinTheirBounds) {
  const std::string text(100, 'x');
  // 400 records of about 130 bytes each are far more than three 4096-byte files hold, so rotation
  // repeats and the oldest files are dropped.
  for (int i = 0; i < 400; ++i) deliver(record(DVR_ADDRESS_CORE, 50, text + std::to_string(i)));
  for (const char* name : {"LogPI.log", "LogPI.log.1", "LogPI.log.2"}) {
    ASSERT_TRUE(fs::exists(dir + "/" + name)) << name;
    EXPECT_LE(fs::file_size(dir + "/" + name), 4096u) << name;
  }
  // Rotated files are nearly full, so rotation happens only when the next line would not fit.
  for (const char* full : {"LogPI.log.1", "LogPI.log.2"}) EXPECT_GT(fs::file_size(dir + "/" + full), 3900u) << full;
  EXPECT_FALSE(fs::exists(dir + "/LogPI.log.3"));
  EXPECT_THAT(test::readWholeFile(dir + "/LogPI.log"), ::testing::EndsWith(text + "399\n"));
  // The newest old file continues where the current one starts.
  const auto previous = test::readWholeFile(dir + "/LogPI.log.1");
  const auto current = test::readWholeFile(dir + "/LogPI.log");
  const auto lastOld = std::stoi(previous.substr(previous.rfind('x') + 1));
  // Skips past the 100 x's of the first record to its number.
  const auto firstNew = std::stoi(current.substr(current.find("xx") + 100));
  EXPECT_EQ(firstNew, lastOld + 1);
}

TEST_F(LogPITest, AfterARestartTheExistingFileCountsTowardsTheBound) {
  // A 4001-byte file from an earlier run: with it, a 200-byte record would pass 4096 and forces a
  // rotation on the first write.
  test::writeWholeFile(dir + "/LogPI.log", std::string(4000, 'o') + "\n");
  // Unloading before reloading makes the new instance open the existing file.
  plugin.reset();
  plugin = Plugin::loadPlugin(std::string(TEST_PLUGIN_DIR) + "/LogPI_small.so", dvrCorePostEvent, "", 0);
  plugin->open();
  deliver(record(DVR_ADDRESS_CORE, 50, std::string(200, 'n')));
  EXPECT_TRUE(fs::exists(dir + "/LogPI.log.1"));
  EXPECT_LT(fs::file_size(dir + "/LogPI.log"), 300u);
}

}  // namespace
}  // namespace tl::core
