// Throttling end to end: a running core whose memory limit the test lowers
// drops live audio and video from a plug-in and announces it to subscribers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/housekeeping.h"
#include "base/stats_counters.h"
#include "events/data_block.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

TEST(Throttling, ALoweredLimitDropsLiveMediaAndTellsSubscribers) {
  test::ScopedCore core;
  const auto dir = fs::path(core->exePath()).parent_path();
  ASSERT_EQ(chdir(dir.c_str()), 0);
  fs::create_directory(dir / "plugins");
  for (const char* stem : {"cam", "watcher"})
    fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/probe_full.so", dir / "plugins" / (std::string(stem) + ".so"));
  test::writeWholeFile((dir / "cam.cfg").string(), "id=0x00410000\nmedia=3\n");
  test::writeWholeFile((dir / "watcher.cfg").string(), "id=0x00420000\nalarm=0x2000000\nvideo=0x2000000\n");
  core->loadPlugins();

  // One housekeeping check with the limit at one byte: the core is now short of memory.
  HousekeepingState tick;
  tick.started = true;
  tick.memoryLimit = 1;
  core->housekeep(tick, 2'000'000'000, 0);
  ASSERT_EQ((core->isThrottling() ? 1 : 0), 1);

  core->openPlugins();  // the camera posts while the core throttles
  EXPECT_EQ(statsCounters.throttledVideo.load(), 3u);
  EXPECT_EQ(statsCounters.throttledAudio.load(), 3u);
  core->RequestStop();
  core->runDispatcher();

  const auto journal = test::readWholeFile((dir / "journal.txt").string());
  for (const char* line : {"cam Posted video 5", "cam Posted audio 5", "cam Posted variant-video 0"})
    EXPECT_THAT(journal, HasSubstr(std::string(line) + "\n")) << journal;
  EXPECT_THAT(journal, Not(HasSubstr("cam Posted video 0")));
  // The watcher takes alarms: it receives the memory status, and of the video
  // only the frame with the variant bit, which is never throttled.
  EXPECT_THAT(journal, HasSubstr("watcher OnEvent kind=4 src=80000000"));
  EXPECT_THAT(journal, HasSubstr("data=<?xml?><qDVR><Memory ID=\"-214748"));
  EXPECT_THAT(journal, HasSubstr("watcher OnEvent kind=4001 src=410000 len=100"));
  EXPECT_THAT(journal, Not(HasSubstr("watcher OnEvent kind=1 ")));
  core->closePlugins();
  core->unloadPlugins();
  EXPECT_EQ(refBlockCount.load(), 0u);
  ASSERT_EQ(chdir("/"), 0);
}

}  // namespace
}  // namespace tl::core
