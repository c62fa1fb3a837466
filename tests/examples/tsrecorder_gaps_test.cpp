// The recorder's timeline from its segments and its gap journal: which
// reason each stretch without footage gets.
#include "tsrecorder_gaps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tsrecorder::GapLine;
using tsrecorder::SegmentTimes;

// 25 fps segments: [0, 2000) and [10000, 12000), 40 ms frames; the recorder
// of the asking run started at `runStart`.
std::vector<std::string> lines(const std::vector<GapLine>& journal, uint64_t runStart, uint64_t to = 12040,
                               uint64_t now = 20000) {
  const std::vector<SegmentTimes> segments{{0, 1960, 25000}, {10000, 11960, 25000}};
  return tsrecorder::timelineLines(tsrecorder::timeline(segments, journal, 0, to, now, runStart, "unknown"), 0, to);
}

TEST(TsrecorderGaps, EachStretchWithoutFootageGetsTheReasonThatCoversIt) {
  struct Case {
    const char* name;
    std::vector<GapLine> journal;
    uint64_t runStart;
    std::vector<std::string> gaps;  // the gap lines between the two spans
  };
  const std::vector<Case> cases = {
      {"no journal line, the recorder started since", {}, 50000, {"gap 2000 10000 unknown\n"}},
      {"one line covers it", {{2000, 10000, "camera lost"}}, 50000, {"gap 2000 10000 camera lost\n"}},
      {"one line covers most of it", {{2500, 10000, "camera stalled"}}, 50000, {"gap 2000 10000 camera stalled\n"}},
      {"writes failed up to a stop, then the core did not run",
       {{2000, 4000, "disk full"}, {2000, 10000, "core not running"}},
       50000,
       {"gap 2000 4000 disk full\n", "gap 4000 10000 core not running\n"}},
      {"two lines with a short hole between them", {{2000, 4000, "disk full"}, {4500, 10000, "core not running"}},
       50000, {"gap 2000 4500 disk full\n", "gap 4500 10000 core not running\n"}},
      {"two lines with a long hole between them", {{2000, 4000, "queue full"}, {7000, 10000, "camera lost"}},
       50000, {"gap 2000 4000 queue full\n", "gap 4000 7000 unknown\n", "gap 7000 10000 camera lost\n"}},
      {"the recorder started in it, the camera came soon after", {}, 9500, {"gap 2000 10000 core not running\n"}},
      {"the recorder started in it, the camera came much later",
       {},
       5000,
       {"gap 2000 5000 core not running\n", "gap 5000 10000 unknown\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected{"span 0 2000\n"};
    expected.insert(expected.end(), c.gaps.begin(), c.gaps.end());
    expected.push_back("span 10000 12000\n");
    EXPECT_EQ(lines(c.journal, c.runStart, 12000), expected);
  }
}

// Before a camera's first footage nothing says why: "unknown", even across
// the recorder's start; after its last, a gap goes on to now.
TEST(TsrecorderGaps, BeforeTheFirstAndAfterTheLastFootage) {
  const std::vector<SegmentTimes> segments{{10000, 11960, 25000}};
  EXPECT_EQ(tsrecorder::timelineLines(tsrecorder::timeline(segments, {}, 0, 30000, 20000, 5000, "unknown"), 0, 30000),
            (std::vector<std::string>{"gap 0 10000 unknown\n", "span 10000 12000\n", "gap 12000 20000 unknown\n"}));
  EXPECT_EQ(tsrecorder::timelineLines(tsrecorder::timeline(segments, {}, 0, 30000, 20000, 15000, "unknown"), 0, 30000),
            (std::vector<std::string>{"gap 0 10000 unknown\n", "span 10000 12000\n",
                                      "gap 12000 15000 core not running\n", "gap 15000 20000 unknown\n"}));
}

}  // namespace
