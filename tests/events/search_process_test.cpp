// Searches in the real dvrcore: a stop while one search is paced behind a
// requester that keeps its block and another is still running must end the
// process cleanly, with every search call over before its library goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "support/test_core.h"

namespace tl::core {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Position of a journal line, or the end.
size_t indexOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

TEST(SearchProcess, AStopWhileSearchesArePacedOrRunningEndsCleanly) {
  test::DeviceLayout layout;
  // The memory status alarm at start-up is the seeker's cue; it keeps every
  // result block until it closes.
  layout.addProbe("plugins", "seeker.so", "probe_full", "id=0x00070000\nalarm=0x2000000\nkeep=1\nsearch=0x00071234\n");
  layout.addProbe("plugins", "paced.so", "probe_search", "id=0x00110000\nresults=3\n");
  // Answers only once closed, by then into a stopped core.
  layout.addProbe("plugins", "gated.so", "probe_search", "id=0x00120000\nresults=1\ngate=1\n");
  test::DaemonSocket daemon;
  test::CoreProcess core({"3"}, layout.binary(), layout.dir(), daemon.coreEnd());
  ASSERT_TRUE(core.waitUntilSignalsCaught(20s));

  bool ready = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !ready && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
    ready = has(layout.journal("paced"), "paced Posting result 2") &&
            has(layout.journal("gated"), "gated Search kind=4 id=71234 len=4 data=find");
  }
  ASSERT_TRUE(ready) << test::readWholeFile(layout.dir() + "/journal.txt");
  kill(core.pid(), SIGINT);
  EXPECT_EQ(core.wait(30s), 0);
  EXPECT_EQ(core.err(), "");

  SCOPED_TRACE(test::readWholeFile(layout.dir() + "/journal.txt"));
  const auto paced = layout.journal("paced");
  EXPECT_TRUE(has(paced, "paced Posted result 1: 0"));
  EXPECT_TRUE(has(paced, "paced Posted result 2: 1")) << "the paced result is refused at the stop";
  EXPECT_FALSE(has(paced, "paced Posting result 3"));
  EXPECT_LT(indexOf(paced, "paced Search end"), indexOf(paced, "paced Unload"));

  const auto gated = layout.journal("gated");
  EXPECT_LT(indexOf(gated, "gated Close"), indexOf(gated, "gated Posted result 1: 1"));
  EXPECT_LT(indexOf(gated, "gated Search end"), indexOf(gated, "gated Unload"));

  const auto seeker = layout.journal("seeker");
  std::vector<std::string> results;
  std::copy_if(seeker.begin(), seeker.end(), std::back_inserter(results),
               [](const auto& l) { return l.rfind("seeker Result", 0) == 0; });
  EXPECT_THAT(results, ElementsAre("seeker Result id=71234 data=r1 paced"));
}

}  // namespace
}  // namespace tl::core
