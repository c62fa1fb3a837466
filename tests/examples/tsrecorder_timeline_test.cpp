// The recorder's gaps and timeline through the real binary: the test feeder
// posts live H.264 with chosen media times (a camera's clock stepped, a camera
// back after an outage) and asks for the timeline ("VTLR"); rtspcam behind
// the fault proxy shows the gap reasons a real camera's outages carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "examples/media_rig.h"
#include "support/fault_proxy.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using namespace media_test;
using test::FaultProxy;
using Mode = FaultProxy::Mode;

constexpr long long kInterval = 40;  // media time between a camera's frames; a key frame every 25

// A device folder with LogPI, tsrecorder and the feeder; the core can be run
// in it more than once.
class TimelineRig {
 public:
  TimelineRig() {
    fs::copy_file(LOGPI_PLUGIN, layout_.dir() + "/plugins/LogPI.so");
    fs::copy_file(std::string(EXAMPLE_PLUGIN_DIR) + "/tsrecorder.so", layout_.dir() + "/plugins/tsrecorder.so");
    fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/h264_feeder.so", layout_.dir() + "/plugins/h264_feeder.so");
    test::writeWholeFile(path("tsrecorder.xml"), "<tsrecorder folder=\"recordings\" segmentSeconds=\"1\" maxQueued=\"2048\"/>");
  }

  // Runs the core until the feeder posted its frames (first at `base`) and
  // ended its searches (`settings`: its camera, step, reason and search
  // lines), then stops it.
  void run(long long base, const std::string& settings) {
    test::writeWholeFile(path("h264_feeder.cfg"), "input=" + annexBInput() + "\ninterval=" +
                                                      std::to_string(kInterval) + "\npace=2\nbase=" +
                                                      std::to_string(base) + "\n" + settings);
    fs::remove(path("journal.txt"));
    test::DaemonSocket daemon;
    test::CoreProcess core({"3"}, layout_.binary(), layout_.dir(), daemon.coreEnd());
    ASSERT_TRUE(test::eventually([&] { return !journal("Done").empty(); }, seconds(60))) << core.out();
    daemon.send(test::ipcPacket(0, 8, ""));
    ASSERT_EQ(core.wait(seconds(30)), 0) << core.out();
    out_ = core.out();
  }

  // The feeder's journal lines that begin with `what`, less its stem.
  std::vector<std::string> journal(const std::string& what) const { return feederJournal(layout_, what); }
  // The lines of timeline search `n`.
  std::vector<std::string> timeline(int n) const {
    std::vector<std::string> lines;
    const std::string prefix = "Timeline search=" + std::to_string(n) + " ";
    for (const auto& line : journal(prefix)) lines.push_back(line.substr(prefix.size()));
    return lines;
  }
  // The times of the results of frame search `n`.
  std::vector<long long> results(int n) const {
    std::vector<long long> times;
    for (const auto& line : journal("Result search=" + std::to_string(n) + " ")) {
      long long time = 0;
      if (std::sscanf(line.c_str(), "Result search=%*d camera=%*u time=%lld", &time) == 1) times.push_back(time);
    }
    return times;
  }
  std::string path(const std::string& name) const { return layout_.dir() + "/" + name; }
  const std::string& out() const { return out_; }

 private:
  test::DeviceLayout layout_;
  std::string out_;
};

// The camera's segments as the summary in `dir` lists them, in the order they
// were closed: their starts.
std::vector<long long> segmentsClosed(const std::string& dir, unsigned camera) {
  std::vector<long long> starts;
  std::istringstream text(test::readWholeFile(dir + "/tsrecorder.summary"));
  const std::string prefix = "segment: " + std::to_string(camera) + "/seg-";
  for (std::string line; std::getline(text, line);)
    if (line.rfind(prefix, 0) == 0) starts.push_back(std::stoll(line.substr(prefix.size())));
  return starts;
}

// The time of a closed segment's last frame, from its index's "end" line.
long long segmentEnd(const std::string& dir, unsigned camera, long long start) {
  std::istringstream text(
      test::readWholeFile(dir + "/recordings/" + std::to_string(camera) + "/seg-" + std::to_string(start) + ".idx"));
  for (std::string line; std::getline(text, line);)
    if (line.rfind("end ", 0) == 0) return std::stoll(line.substr(4));
  return -1;
}

// Segment names are unique, and in the order of their times none overlaps
// the next (a clock set back makes segments of earlier times later on).
void expectApart(const std::string& dir, unsigned camera) {
  auto starts = segmentsClosed(dir, camera);
  ASSERT_FALSE(starts.empty());
  std::sort(starts.begin(), starts.end());
  for (size_t i = 1; i < starts.size(); ++i) {
    EXPECT_NE(starts[i], starts[i - 1]) << "seg-" << starts[i] << " twice";
    EXPECT_GT(starts[i], segmentEnd(dir, camera, starts[i - 1])) << "seg-" << starts[i];
  }
}

std::string span(long long from, long long to) { return "span " + std::to_string(from) + " " + std::to_string(to); }
std::string gap(long long from, long long to, const std::string& reason) {
  return "gap " + std::to_string(from) + " " + std::to_string(to) + " " + reason;
}

struct Mark {
  unsigned frame;
  long long value;
};

// Camera 7's frames with steps of their media times (and gap reasons), as a
// camera posts them after an outage or a step of the wall clock: what is
// recorded, the timeline of it, a search for frames by the times they were
// recorded at (their own, unless stored footage was in the way), and what
// is logged once.
TEST(TsrecorderTimeline, OutagesAndClockStepsAreGapsWithTheirReasonsAndSegmentsNeverOverlap) {
  const long long now = nowMs() / 1000 * 1000;
  const long long b = now - 600000;  // the cases' first frame, when not 1970
  const long long kHour = 3600000, kTwoDays = 48 * kHour;
  const auto back = [](const std::string& step, long long at) {
    return "camera 7: clock stepped back by " + step + " s; recording goes on at " + std::to_string(at) + " (";
  };
  const auto covered = [](const std::string& length) {
    return "camera 7: " + length + " s of its recordings already cover these times; its frames are recorded after them";
  };
  const struct Case {
    std::string name;
    long long base;
    unsigned frames;
    std::vector<Mark> steps, reasons;
    std::vector<std::string> timeline;  // for [its first from, its last to]
    std::vector<long long> found;       // recorded times a search finds
    std::vector<std::string> logged;    // once each
  } cases[] = {
      {"camera lost for 5 s", b, 100, {{50, 5000}}, {{50, 1}},
       {span(b, b + 2000), gap(b + 2000, b + 7000, "camera lost"), span(b + 7000, b + 9000)}, {b + 7400}, {}},
      {"camera stalled for 5 s", b, 100, {{50, 5000}}, {{50, 2}},
       {span(b, b + 2000), gap(b + 2000, b + 7000, "camera stalled"), span(b + 7000, b + 9000)}, {}, {}},
      {"a break shorter than 1 s is no gap", b, 100, {{50, 500}}, {}, {span(b, b + 4500)}, {b + 3300}, {}},
      // NTP setting a device that runs an hour ahead: the frames after the
      // step are recorded at their own times, an hour before, and found there.
      {"set back 1 h into free time",
       b,
       100,
       {{50, -kHour}},
       {},
       {span(b - kHour + 2000, b - kHour + 4000), gap(b - kHour + 4000, b, "unknown"), span(b, b + 2000),
        gap(b + 2000, b + 2000, "clock step")},
       {b - kHour + 2400, b - kHour + 3960, b + 1400},
       {back("3600.000", b - kHour + 2000)}},
      // 1 s, a step ahead of 3 s, then back 4.5 s into the first second: the
      // frames go on after that second (0.5 s later than stamped), and when
      // they reach the second stretch, after it too (1.5 s): the offset is
      // what is in the way, not the step. The step ahead's gap is recorded
      // since and shows no more.
      {"set back 4.5 s into its recordings",
       b,
       150,
       {{25, 3000}, {50, -4500}},
       {},
       {span(b, b + 5000), gap(b + 5000, b + 5000, "clock step"), span(b + 5000, b + 6000)},
       {b + 1400, b + 4400, b + 5400},
       {back("4.500", b + 1000), covered("0.500"), covered("1.000")}},
      // Back 3 s into its recordings (moved after them), then ahead 3 s: the
      // step ahead takes the offset back, and no hole is left.
      {"set back 3 s into its recordings, then ahead 3 s",
       b,
       150,
       {{100, -3000}, {125, 3000}},
       {},
       {span(b, b + 4000), gap(b + 4000, b + 4000, "clock step"), span(b + 4000, b + 6000)},
       {b + 2400, b + 4400, b + 5400},
       {back("3.000", b + 4000), covered("3.000"), "camera 7: clock stepped ahead by 3.000 s"}},
      // Booted at 1970, set to the time by NTP, then -1 h, -2 days and +1 h:
      // each stretch at its own times, the steps ahead gaps "clock step".
      {"clock steps from 1970",
       10000,
       125,
       {{25, now - 10000}, {50, -kHour}, {75, -kTwoDays}, {100, kHour}},
       {},
       {span(10000, 11000), gap(11000, now - kTwoDays - kHour + 3000, "clock step"),
        span(now - kTwoDays - kHour + 3000, now - kTwoDays - kHour + 4000),
        gap(now - kTwoDays - kHour + 4000, now - kTwoDays + 4000, "clock step"),
        span(now - kTwoDays + 4000, now - kTwoDays + 5000),
        gap(now - kTwoDays + 5000, now - kHour + 2000, "clock step"), span(now - kHour + 2000, now - kHour + 3000),
        gap(now - kHour + 3000, now - kHour + 3000, "clock step"), gap(now - kHour + 3000, now + 1000, "clock step"),
        span(now + 1000, now + 2000), gap(now + 2000, now + 2000, "clock step")},
       {now - kTwoDays - kHour + 3400, now - kTwoDays + 4400, now - kHour + 2400, now + 1400},
       {back("3600.000", now - kHour + 2000), back("172800.000", now - kTwoDays - kHour + 3000)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string settings = "camera=7 " + std::to_string(c.frames) + " 0\n";
    for (const Mark& m : c.steps) settings += "step=7 " + std::to_string(m.frame) + " " + std::to_string(m.value) + "\n";
    for (const Mark& m : c.reasons)
      settings += "reason=7 " + std::to_string(m.frame) + " " + std::to_string(m.value) + "\n";
    long long from = 0, to = 0;
    std::sscanf(c.timeline.front().c_str(), "%*s %lld", &from);
    std::sscanf(c.timeline.back().c_str(), "%*s %*s %lld", &to);
    settings += "search=timeline 7 " + std::to_string(from - c.base) + " " + std::to_string(to - c.base) + "\n";
    for (const long long t : c.found)
      settings += "search=new 7 " + std::to_string(t - c.base) + " " + std::to_string(t - c.base) + "\n";
    TimelineRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.run(c.base, settings));

    EXPECT_EQ(rig.timeline(0), c.timeline) << rig.out();
    // A search for a recorded time ends at the frame recorded then.
    for (size_t i = 0; i < c.found.size(); ++i) {
      const auto times = rig.results(static_cast<int>(i) + 1);
      ASSERT_FALSE(times.empty()) << c.found[i];
      EXPECT_EQ(times.back(), c.found[i]);
      EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    }
    expectApart(rig.path(""), 7);
    for (const std::string& line : c.logged) EXPECT_EQ(occurrences(rig.out(), line), 1u) << line << "\n" << rig.out();
  }
}

// The core stopped and started again: the stretch between is "core not
// running" once the camera records again, and while it has not, the gap goes
// on to now. A camera whose clock is behind its stored footage after the
// restart records at its own times where they are free, and after its
// footage where they are not: the offset of a run does not outlive it, the
// rule applies afresh.
TEST(TsrecorderTimeline, ARestartIsCoreNotRunningAndAGapStillGoingOnEndsNow) {
  const long long b1 = nowMs() / 1000 * 1000 - 600000, b2 = b1 + 300000;
  TimelineRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.run(b1, "camera=7 50 0\ncamera=8 50 0\ncamera=9 50 0\ncamera=10 50 0\n"));
  const long long before = nowMs();
  // Camera 9 comes back with its clock 100 s behind its last stored frame,
  // camera 10 with its clock 1 s behind it.
  const auto at = [&](long long t) { return std::to_string(t - b2); };
  // The second run lasts over a gap's length before the searches (wait).
  ASSERT_NO_FATAL_FAILURE(rig.run(b2, "wait=1500\ncamera=7 50 0\ncamera=9 50 " + at(b1 - 100000) + "\ncamera=10 50 " +
                                          at(b1 + 1000) + "\nsearch=timeline 7 " + at(b1 - 1000) +
                                          " 2000\nsearch=timeline 8 " + at(b1) + " 100000000\nsearch=timeline 9 " +
                                          at(b1 - 100000) + " " + at(b1 + 2000) + "\nsearch=timeline 10 " + at(b1) +
                                          " " + at(b1 + 4000) + "\nsearch=new 9 " + at(b1 - 99400) + " " +
                                          at(b1 - 99400) + "\n"));
  const long long after = nowMs();
  EXPECT_EQ(rig.timeline(0), (std::vector<std::string>{gap(b1 - 1000, b1, "unknown"), span(b1, b1 + 2000),
                                                      gap(b1 + 2000, b2, "core not running"), span(b2, b2 + 2000)}))
      << rig.out();
  // Camera 8 sent nothing in the second run: the core was not running up to
  // its start, and since then nothing says why.
  const auto eight = rig.timeline(1);
  ASSERT_EQ(eight.size(), 3u) << rig.out();
  EXPECT_EQ(eight[0], span(b1, b1 + 2000));
  long long from = 0, to = 0, from2 = 0, to2 = 0;
  char reason[64] = {}, reason2[64] = {};
  ASSERT_EQ(std::sscanf(eight[1].c_str(), "gap %lld %lld %63[^\n]", &from, &to, reason), 3) << eight[1];
  ASSERT_EQ(std::sscanf(eight[2].c_str(), "gap %lld %lld %63[^\n]", &from2, &to2, reason2), 3) << eight[2];
  EXPECT_EQ(from, b1 + 2000);
  EXPECT_GE(to, before);
  EXPECT_LE(to, after);
  EXPECT_STREQ(reason, "core not running");
  EXPECT_EQ(from2, to);
  EXPECT_GE(to2, from2);
  EXPECT_LE(to2, after);
  EXPECT_STREQ(reason2, "unknown");
  EXPECT_EQ(rig.timeline(2), (std::vector<std::string>{span(b1 - 100000, b1 - 98000), gap(b1 - 98000, b1, "unknown"),
                                                      span(b1, b1 + 2000), gap(b1 + 2000, b1 + 2000, "clock step")}))
      << rig.out();
  // Found at the wall clock time it was stamped at: from its key frame on.
  const auto nine = rig.results(4);
  ASSERT_FALSE(nine.empty()) << rig.out();
  EXPECT_EQ(nine.front(), b1 - 100000);
  EXPECT_EQ(nine.back(), b1 - 99400);
  EXPECT_EQ(occurrences(rig.out(), "camera 9: clock stepped back by 102.000 s; recording goes on at " +
                                       std::to_string(b1 - 100000) + " ("),
            1u)
      << rig.out();
  EXPECT_EQ(rig.timeline(3), (std::vector<std::string>{span(b1, b1 + 2000), gap(b1 + 2000, b1 + 2000, "clock step"),
                                                      span(b1 + 2000, b1 + 4000)}))
      << rig.out();
  EXPECT_EQ(occurrences(rig.out(), "camera 10: clock stepped back by 1.000 s; recording goes on at " +
                                       std::to_string(b1 + 2000) + " ("),
            1u)
      << rig.out();
  EXPECT_EQ(occurrences(rig.out(), "camera 10: 1.000 s of its recordings already cover these times"), 1u) << rig.out();
  expectApart(rig.path(""), 9);
  expectApart(rig.path(""), 10);
}

// The timeline of a camera never stored is one gap, then the end marker.
TEST(TsrecorderTimeline, ACameraNeverStoredIsOneGap) {
  TimelineRig rig;
  const long long b = nowMs() - 60000;
  ASSERT_NO_FATAL_FAILURE(rig.run(b, "camera=7 25 0\nsearch=timeline 5 0 1000\n"));
  EXPECT_EQ(rig.timeline(0), (std::vector<std::string>{gap(b, b + 1000, "unknown")}));
  EXPECT_EQ(rig.journal("End search=0").size(), 1u);
}

// A timeline longer than one result (64 KiB) comes in whole lines, in order,
// each journal line inside a span cutting it. A journal line that ended before
// the oldest segment kept (its recordings deleted since) names no gap, and a
// torn last line is left out.
TEST(TsrecorderTimeline, ALongTimelineComesInWholeLinesInOrder) {
  const long long b = nowMs() / 1000 * 1000 - 600000;
  TimelineRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.run(b, "camera=7 100 0\n"));
  std::string journal = gap(b - 6000, b - 1000, "camera lost") + "\n";
  std::vector<std::string> expected{gap(b - 5000, b, "unknown")};
  long long at = b;
  for (long long t = b + 2; t <= b + 3000; t += 2) {
    journal += gap(t, t, "clock step") + "\n";
    expected.push_back(span(at, t));
    expected.push_back(gap(t, t, "clock step"));
    at = t;
  }
  expected.push_back(span(at, b + 4000));
  test::writeWholeFile(rig.path("recordings/7/gaps.log"), journal + "gap 1 2 cut sh");  // the last line is torn
  ASSERT_NO_FATAL_FAILURE(rig.run(b, "search=timeline 7 -5000 4000\n"));
  EXPECT_EQ(rig.timeline(0), expected);
  EXPECT_EQ(rig.journal("End search=0").size(), 1u);
}

// A writer that cannot keep up with one place in the queue: frames are
// dropped, each episode is logged when it begins and when it ends (not once a
// frame), and the stretches lost are gaps "queue full".
TEST(TsrecorderTimeline, AFullQueueIsLoggedOncePerEpisodeAndItsGapsAreQueueFull) {
  TimelineRig rig;
  test::writeWholeFile(rig.path("tsrecorder.xml"), "<tsrecorder folder=\"recordings\" segmentSeconds=\"1\" maxQueued=\"1\"/>");
  const long long b = nowMs() - 600000;
  // A burst the writer cannot take, a pause in which it catches up, another burst.
  ASSERT_NO_FATAL_FAILURE(rig.run(b, "pace=0\npause=400 300\ncamera=7 800 0\nsearch=timeline 7 0 " +
                                         std::to_string(800 * kInterval) + "\n"));
  const std::string out = rig.out();
  const size_t began = occurrences(out, "camera 7: recorder queue full: frames are dropped");
  const size_t ended = occurrences(out, "camera 7: recorder queue has room again: ");
  ASSERT_GE(began, 1u) << out;
  EXPECT_TRUE(ended == began || ended + 1 == began) << out;
  const auto summary = test::readSummary(rig.path("tsrecorder.summary"));
  EXPECT_LT(began, std::stoull(summary.at("frames dropped"))) << "a line per episode, not per frame";
  // The journal holds the episodes that ended with a frame recorded; the
  // timeline names every gap, the one going on at the end included.
  const std::string journal = test::readWholeFile(rig.path("recordings/7/gaps.log"));
  EXPECT_GE(occurrences(journal, " queue full\n"), 1u) << journal;
  EXPECT_EQ(occurrences(journal, " queue full\n"), occurrences(journal, "\n")) << journal;
  size_t gaps = 0;
  for (const auto& line : rig.timeline(0))
    if (line.rfind("gap ", 0) == 0) {
      ++gaps;
      EXPECT_NE(line.find(" queue full"), std::string::npos) << line;
    }
  EXPECT_GE(gaps, 1u);
}

// A real camera recorded while the core's wall clock is stepped: booted at
// 1970, set to the date, then -1 h, -2 days and +1 h. The recording is then
// read by a core with the true time: each stretch is at the times its frames
// were stamped with (nothing was recorded at those times before), the
// timeline shows each step, segments never overlap, a search for each
// segment's start finds its first frame, and a search by the wall clock just
// after each step back finds the frame stamped then.
TEST(TsrecorderTimeline, ARealCameraAcrossStepsOfTheCoresWallClock) {
  RtspSource source(0, {"-r", "10", "-k", "10", "-s", "320x240"});
  const std::string dir = test::makeTempDir(), control = dir + "/faketime";
  test::writeWholeFile(control, "@1970-01-01 00:00:10\n");
  TimelineRig reader;
  std::vector<long long> starts, afterSteps;
  {
    MediaRig rig(source.url(), 1, "", steppedClock(control), true);
    // Each setting, then frames stamped by it: the frames' times are within
    // a minute of what that clock reads.
    const struct {
      std::string setting;
      long long offset;  // from the true time; a clock near 1970 is below 0
    } clocks[] = {{"", -1}, {"+0", 0}, {"-1h", -3600000}, {"-49h", -49 * 3600000LL}, {"-48h", -48 * 3600000LL}};
    for (const auto& c : clocks) {
      SCOPED_TRACE(c.setting);
      if (!c.setting.empty()) test::writeWholeFile(control, c.setting + "\n");
      const auto stamped = [&] {
        std::vector<long long> times;
        const long long expected = nowMs() + c.offset;
        for (const auto& f : rig.frames())
          if (c.offset < 0 && c.setting.empty() ? f.media < 1000000000 : std::llabs(f.media - expected) < 60000)
            times.push_back(f.media);
        return times;
      };
      ASSERT_TRUE(test::eventually([&] { return stamped().size() >= 15; }, seconds(30))) << rig.core().out();
      // 1.5 s after the first frame stamped by a clock set back: past its
      // first key frame, where the recording of it begins.
      if (c.offset == -3600000 || c.offset == -49 * 3600000LL) afterSteps.push_back(stamped().front() + 1500);
    }
    ASSERT_EQ(rig.stop(), 0);
    const std::string out = rig.core().out();
    EXPECT_EQ(occurrences(out, "camera 7: clock stepped back by "), 2u) << out;
    EXPECT_EQ(occurrences(out, "camera 7: clock stepped ahead by "), 2u) << out;
    EXPECT_EQ(occurrences(out, " of its recordings already cover these times"), 0u) << out;
    expectApart(rig.path(""), 7);
    starts = segmentsClosed(rig.path(""), 7);
    fs::copy(rig.path("recordings"), reader.path("recordings"), fs::copy_options::recursive);
  }
  fs::remove_all(dir);

  // The reader searches from 1970 on.
  ASSERT_FALSE(starts.empty());
  std::string searches = "search=timeline 7 0 4000000000000\n";
  std::vector<long long> found;
  for (size_t i = 0; i < starts.size() && found.size() < 31; i += std::max<size_t>(1, starts.size() / 31)) {
    found.push_back(starts[i]);
    searches += "search=new 7 " + std::to_string(starts[i] - 1000) + " " + std::to_string(starts[i] - 1000) + "\n";
  }
  for (const long long t : afterSteps)
    searches += "search=new 7 " + std::to_string(t - 1000) + " " + std::to_string(t - 1000) + "\n";
  ASSERT_NO_FATAL_FAILURE(reader.run(1000, searches));
  std::vector<std::string> reasons;
  std::vector<long long> lengths;
  size_t points = 0;
  for (const auto& line : reader.timeline(0)) {
    long long from = 0, to = 0;
    char reason[64] = {};
    if (std::sscanf(line.c_str(), "gap %lld %lld %63[^\n]", &from, &to, reason) != 3) continue;
    if (from == to) {
      EXPECT_STREQ(reason, "clock step");
      ++points;
      continue;
    }
    reasons.push_back(reason);
    lengths.push_back(to - from);
  }
  // Before the first frame; then, in time order, 1970 to the -49 h stretch,
  // on to the -48 h one, to the -1 h one, to the one at the true time, and
  // on from that to the reader's start. The two steps back are at the ends
  // of the stretches they ended.
  const long long kHour = 3600000;
  ASSERT_EQ(reasons, (std::vector<std::string>{"unknown", "clock step", "clock step", "clock step", "clock step",
                                               "core not running"}))
      << test::readWholeFile(reader.path("journal.txt"));
  EXPECT_GT(lengths[1], 1000000000000LL);
  EXPECT_NEAR(lengths[2], kHour, 60000);
  EXPECT_NEAR(lengths[3], 47 * kHour, 60000);
  EXPECT_NEAR(lengths[4], kHour, 60000);
  EXPECT_EQ(points, 2u);
  for (size_t i = 0; i < found.size(); ++i) {
    const auto times = reader.results(static_cast<int>(i) + 1);
    ASSERT_FALSE(times.empty()) << found[i];
    EXPECT_EQ(times.back(), found[i]);
  }
  // At 10 frames a second the last frame at or before the time is less than
  // one frame before it.
  for (size_t i = 0; i < afterSteps.size(); ++i) {
    const auto times = reader.results(static_cast<int>(found.size() + i) + 1);
    ASSERT_FALSE(times.empty()) << afterSteps[i];
    EXPECT_LE(times.back(), afterSteps[i]);
    EXPECT_GT(times.back(), afterSteps[i] - 150);
  }
}

// rtspcam behind the fault proxy: the first frame after the camera came back
// says why it was away, and the recorder journals the gap with that reason.
TEST(TsrecorderTimeline, ACameraLostAndACameraStalledAreJournaledWithTheirReasons) {
  RtspSource source;
  Viewer viewer(source.url());
  FaultProxy proxy(source.port());
  MediaRig rig(proxy.url(), 1);
  const auto out = [&] { return rig.core().out(); };
  ASSERT_TRUE(test::eventually([&] { return receivingLines(out(), 7) == 1; }, seconds(30))) << out();
  std::this_thread::sleep_for(seconds(2));
  const struct {
    Mode fault;
    std::string reason;
  } faults[] = {{Mode::down, "camera lost"}, {Mode::freeze, "camera stalled"}};
  size_t round = 0;
  for (const auto& f : faults) {
    ++round;
    SCOPED_TRACE(f.reason);
    proxy.set(f.fault);
    ASSERT_TRUE(test::eventually([&] { return lostLines(out(), 7) == round; }, seconds(15))) << out();
    std::this_thread::sleep_for(seconds(1));
    proxy.set(Mode::pass);
    ASSERT_TRUE(test::eventually([&] { return receivingLines(out(), 7) == round + 1; }, seconds(15))) << out();
    ASSERT_TRUE(test::eventually(
        [&] { return occurrences(test::readWholeFile(rig.path("recordings/7/gaps.log")), "\n") == round; },
        seconds(15)))
        << out();
  }
  ASSERT_EQ(rig.stop(), 0);
  std::istringstream journal(test::readWholeFile(rig.path("recordings/7/gaps.log")));
  long long lastTo = 0;
  for (const auto& f : faults) {
    std::string line;
    ASSERT_TRUE(std::getline(journal, line));
    long long from = 0, to = 0;
    char reason[64] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "gap %lld %lld %63[^\n]", &from, &to, reason), 3) << line;
    EXPECT_EQ(reason, f.reason) << line;
    EXPECT_GE(to - from, 1000) << line;  // at least the outage's second
    EXPECT_GT(from, lastTo) << line;
    lastTo = to;
  }
}

}  // namespace
}  // namespace tl::core
