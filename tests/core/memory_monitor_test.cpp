// The memory monitor: readings, the limit, the throttling decision with its
// one-minute hold-off, the memory status alarm, and the frames it drops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/housekeeping.h"
#include "core/memory_monitor.h"
#include "base/stats_counters.h"
#include "events/data_block.h"
#include "log/number_format.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

using ::testing::HasSubstr;
using test::ScopedCore;
using test::StdoutCapture;

// Every time in these tests is in nanoseconds, so a millisecond is a million units and a second a
// billion.
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1000 * kMs;
constexpr uint64_t kMiB = 1024 * 1024;

// The throttling announcements, matched at the end of the captured stdout (after whatever prefix
// the log line carries) or counted in it.
const char* const kLowLine = "available system memory is low, throttling audio/video";
const char* const kOkLine = "available system memory ok, not throttling audio/video";

// Counts non-overlapping matches by resuming the search just past each match's end: "aaaa" holds
// "aa" twice, not three times.
size_t occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// The memory status documents queued so far, oldest first; the core's own log
// records may sit in the queue beside them.
std::vector<std::string> memoryStatuses(DvrCore& core) {
  std::vector<std::string> texts;
  // Only alarm records count as status documents; each one's payload is copied out by its length,
  // since it is not treated as a terminated string.
  for (const auto& record : TestPeer::queue(core).snapshot())
    if (record.kind == DVR_KIND_ALARM)
      texts.emplace_back(static_cast<const char*>(record.data), record.dataLength);
  return texts;
}

// Time is whole seconds and mseTime whole milliseconds of the steady time, both truncated by
// integer division: 5000 s + 123 ms + 456,789 ns gives Time 5000 and mseTime 5000123.
std::string statusText(const char* throttling, int64_t steadyNs) {
  return std::string("<?xml?><qDVR><Memory ID=\"-2147483648\" Throttling=\"") + throttling + "\" Time=\"" +
         std::to_string(steadyNs / kSecond) + "\" mseTime=\"" + std::to_string(steadyNs / kMs) + "\"/></qDVR>";
}

// The reading is the second field of the file times the page size; content without a readable
// second number, or no file at all, reads as 0.
TEST(MemoryReadings, ResidentSetIsTheSecondNumberOfStatmInPages) {
  const auto dir = test::makeTempDir();
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    const char* content;  // null: no file
    uint64_t bytes;
  } cases[] = {
      {"1000 25 7 1 0 90 0\n", 25 * page},
      {"1000 0 0 0 0 0 0\n", 0},
      {"1000\n", 0},  // one number is not a reading
      {"", 0},
      {"x 25\n", 0},
      {nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto path = dir + "/statm";
    // Removing the file first keeps one case's content from leaking into the next, and leaves the
    // last case with no file at all.
    std::remove(path.c_str());
    // The temporary stream is flushed and closed at the end of this statement, before the file is
    // read.
    if (c.content != nullptr) std::ofstream(path) << c.content;
    EXPECT_EQ(readResidentBytes(path.c_str()), c.bytes) << (c.content ? c.content : "no file");
  }
  std::remove((dir + "/statm").c_str());
  rmdir(dir.c_str());
}

// Writing every byte makes the 64 MiB resident rather than just reserved; only 60 MiB of growth is
// required, to leave room for the pages already counted.
TEST(MemoryReadings, HeapAllocFollowsTheResidentMemoryOfTheProcess) {
  const uint64_t before = getHeapAlloc();
  ASSERT_GT(before, 0u);
  std::vector<char> touched(64 * kMiB);
  std::memset(touched.data(), 1, touched.size());
  const uint64_t after = getHeapAlloc();
  EXPECT_GE(after, before + 60 * kMiB);
  // Reading a byte back keeps the vector and its writes in use.
  EXPECT_EQ(touched[touched.size() / 2], 1);
}

// Below 512 MiB the limit is fixed; from there on it is RAM / 100 * 80, so 512 MiB = 536,870,912
// gives 5,368,709 * 80 = 429,496,720.
TEST(MemoryReadings, LimitIsEightyPercentOfRamAndFixedOnSmallMachines) {
  struct Case {
    uint64_t ram;
    uint64_t limit;
  } cases[] = {
      {0, 199'229'440},
      {256 * kMiB, 199'229'440},
      {512 * kMiB - 1, 199'229'440},
      {512 * kMiB, 429'496'720},
      {1024 * kMiB, 858'993'440},  // 1,073,741,824 / 100 = 10,737,418, times 80
      {1024 * kMiB + 75, 858'993'440},  // rounded down to a multiple of 80
  };
  for (const auto& c : cases) EXPECT_EQ(memoryLimitForRam(c.ram), c.limit) << c.ram;
}

class MemoryMonitorTest : public ::testing::Test {
 protected:
  ScopedCore core;
};

// The throttling state is read when each document is published, so the two documents differ in it;
// 999 ms later the time is 5001 s 122 ms 456,789 ns, which gives Time 5001 and mseTime 5001122.
TEST_F(MemoryMonitorTest, StatusAlarmCarriesTheThrottlingStateAndTheSteadyTime) {
  const int64_t now = 5000 * kSecond + 123 * kMs + 456'789;
  TestPeer::setThrottling(*core, 1);
  core->publishMemoryStatus(now);
  TestPeer::setThrottling(*core, 0);
  core->publishMemoryStatus(now + 999 * kMs);

  const auto texts = memoryStatuses(*core);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], R"(<?xml?><qDVR><Memory ID="-2147483648" Throttling="1" Time="5000" mseTime="5000123"/></qDVR>)");
  EXPECT_EQ(texts[1], R"(<?xml?><qDVR><Memory ID="-2147483648" Throttling="0" Time="5001" mseTime="5001122"/></qDVR>)");

  // The first comparison covers the bytes up to the data pointer and the second runs from source
  // to the end, so only the span from data to source, which holds the queue's own pointer, is left
  // out.
  AlarmEvt expected;  // every field but the data as a status event of the core
  expected.source = DVR_ADDRESS_CORE;
  expected.dataLength = static_cast<uint32_t>(texts[0].size());
  const EventParms record = TestPeer::queue(*core).snapshot().front();
  // The kind and flags are pinned as raw numbers as well, beside the named constants used
  // elsewhere.
  EXPECT_EQ(record.kind, 4u);
  EXPECT_EQ(record.flags, 0x1000010u);
  EXPECT_EQ(std::memcmp(&record, &expected, offsetof(EventParms, data)), 0);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&record) + offsetof(EventParms, source),
                        reinterpret_cast<const char*>(&expected) + offsetof(EventParms, source),
                        sizeof(EventParms) - offsetof(EventParms, source)),
            0);
  EXPECT_EQ(blockRefCount(record.data), 1u) << "the queue holds the one reference to its own copy";
}

TEST_F(MemoryMonitorTest, AnnouncementsHoldOffAMinuteWhileFramesFollowEveryReading) {
  const int64_t t0 = 1000 * kSecond;
  // lowMemorySince reads INT64_MAX whenever no low period is being held.
  constexpr int64_t kNormal = INT64_MAX;
  struct Step {
    int64_t at;
    bool low;
    const char* line;        // announcement logged by this reading, or null
    const char* throttling;  // Throttling of the alarm it queues, or null
    // Throttling follows every reading at once; only the log line and alarm wait. A low reading at
    // 5 s restarts the hold-off, so the all-clear comes exactly at 65 s and not one nanosecond
    // before.
    int64_t lowSince;        // lowMemorySince afterwards
  } steps[] = {
      {t0, false, nullptr, nullptr, kNormal},  // normal and not low: nothing to say
      {t0 + 1 * kSecond, true, kLowLine, "1", t0 + 1 * kSecond},
      {t0 + 2 * kSecond, false, nullptr, nullptr, t0 + 1 * kSecond},
      {t0 + 5 * kSecond, true, nullptr, nullptr, t0 + 5 * kSecond},  // back and forth: one announcement
      {t0 + 6 * kSecond, false, nullptr, nullptr, t0 + 5 * kSecond},
      {t0 + 65 * kSecond - 1, false, nullptr, nullptr, t0 + 5 * kSecond},  // a nanosecond short of a minute
      {t0 + 65 * kSecond, false, kOkLine, "0", kNormal},  // a minute after the last low reading
      {t0 + 66 * kSecond, false, nullptr, nullptr, kNormal},
      {t0 + 67 * kSecond, true, kLowLine, "1", t0 + 67 * kSecond},  // a new low period is announced again
  };
  for (const auto& step : steps) {
    // The queue size before the reading separates the alarm this reading queues from those of
    // earlier steps.
    const size_t queuedBefore = memoryStatuses(*core).size();
    StdoutCapture capture;
    core->checkMemory(step.low, step.at);
    const auto out = capture.text();
    const auto texts = memoryStatuses(*core);
    // Failure messages name the step by its milliseconds since t0.
    const auto when = std::to_string((step.at - t0) / kMs) + " ms";

    EXPECT_EQ((core->isThrottling() ? 1 : 0), step.low ? 1 : 0) << when;
    EXPECT_EQ(TestPeer::lowMemorySince(*core), step.lowSince) << when;
    if (step.line == nullptr) {
      EXPECT_EQ(out, "") << when;
      EXPECT_EQ(texts.size(), queuedBefore) << when;
    } else {
      EXPECT_THAT(out, ::testing::EndsWith(std::string(" ") + step.line + "\n")) << when;
      ASSERT_EQ(texts.size(), queuedBefore + 1) << when;
      EXPECT_EQ(texts.back(), statusText(step.throttling, step.at)) << when;
    }
  }
}

TEST_F(MemoryMonitorTest, ADisabledMonitorNeverThrottlesLogsOrPublishes) {
  TestPeer::settings(*core).memoryThrottlingEnabled = 0;
  StdoutCapture capture;
  // Two readings in every three are low (t % 3 != 0), over 200 s, well past the minute's hold-off,
  // and still nothing happens.
  for (int64_t t = 0; t < 200; ++t) core->checkMemory(t % 3 != 0, t * kSecond);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ((core->isThrottling() ? 1 : 0), 0);
  EXPECT_EQ(TestPeer::lowMemorySince(*core), INT64_MAX);
  EXPECT_TRUE(memoryStatuses(*core).empty());
}

// The tick reads the real memory use; the limit is set below or above it.
TEST_F(MemoryMonitorTest, TheTickChecksMemoryAboutOnceASecondAgainstItsLimit) {
  HousekeepingState state;
  const int64_t s0 = 7000 * kSecond, w0 = 1'700'000'000 * kSecond;
  StdoutCapture capture;
  // The first tick only takes its bearings and sets the limit; zeroing the counter afterwards lets
  // a non-zero value later show that a reading was taken.
  core->housekeep(state, s0, w0);
  EXPECT_EQ(state.memoryLimit, computeMemoryLimit());
  statsCounters.memoryInUse = 0;

  state.memoryLimit = 1;  // any reading is over it
  // After 250 ms no check runs, so neither the limit of 1 nor the zeroed counter is touched yet.
  core->housekeep(state, s0 + 250 * kMs, w0 + 250 * kMs);
  EXPECT_EQ((core->isThrottling() ? 1 : 0), 0) << "no check within the first second";
  EXPECT_EQ(statsCounters.memoryInUse.load(), 0u);
  // At a full second the check runs, reads the real usage above the limit of 1, and starts a low
  // period at this tick's steady time.
  core->housekeep(state, s0 + 1000 * kMs, w0 + 1000 * kMs);
  EXPECT_EQ((core->isThrottling() ? 1 : 0), 1);
  EXPECT_GT(statsCounters.memoryInUse.load(), 0u);
  EXPECT_EQ(TestPeer::lowMemorySince(*core), s0 + 1000 * kMs);

  state.memoryLimit = UINT64_MAX;
  // Under an unreachable limit throttling stops at the next check, but the all-clear waits until
  // 61 s, a minute after the only low reading.
  core->housekeep(state, s0 + 2000 * kMs, w0 + 2000 * kMs);
  EXPECT_EQ((core->isThrottling() ? 1 : 0), 0);
  core->housekeep(state, s0 + 61000 * kMs, w0 + 61000 * kMs);

  const auto out = capture.text();
  EXPECT_EQ(occurrences(out, kLowLine), 1u);
  EXPECT_EQ(occurrences(out, kOkLine), 1u);
  const auto texts = memoryStatuses(*core);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], statusText("1", s0 + 1000 * kMs));
  EXPECT_EQ(texts[1], statusText("0", s0 + 61000 * kMs));
}

TEST_F(MemoryMonitorTest, TheDisabledMonitorStillRecordsTheReadingForStatistics) {
  TestPeer::settings(*core).memoryThrottlingEnabled = 0;
  HousekeepingState state;
  StdoutCapture capture;
  // The disabled monitor is still read once a check runs two seconds on; only the decision and the
  // alarm are skipped.
  core->housekeep(state, 0, 0);
  state.memoryLimit = 1;
  statsCounters.memoryInUse = 0;
  core->housekeep(state, 2 * kSecond, 2 * kSecond);
  EXPECT_GT(statsCounters.memoryInUse.load(), 0u);
  EXPECT_EQ((core->isThrottling() ? 1 : 0), 0);
  EXPECT_TRUE(memoryStatuses(*core).empty());
}

TEST_F(MemoryMonitorTest, LimitsAreReportedOnTheFirstTickAndAfterAPauseOfADay) {
  constexpr int64_t kDay = 86'400 * kSecond;
  struct Case {
    const char* what;
    int64_t sinceLastCheck;  // steady progress since the previous check
    bool reported;
  } cases[] = {
      {"a tick later", 250 * kMs, false},
      {"a check later", 1100 * kMs, false},
      {"just under a day", kDay - 1, false},
      {"a day", kDay, true},
      {"the steady clock stepped back by less than a millisecond", -999'999, true},
      {"the steady clock stepped back by a millisecond", -1'000'000, false},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh state, so its first tick always prints the limits once; a
    // second print is expected only when the second tick reports again.
    HousekeepingState state;
    const int64_t s0 = 9000 * kSecond;
    StdoutCapture capture;
    core->housekeep(state, s0, s0);
    core->housekeep(state, s0 + c.sinceLastCheck, s0 + c.sinceLastCheck);
    // The expected line is built from the limits as the state holds them after both ticks,
    // formatted as the core formats sizes.
    const auto line = "memory limits, throttling:" + formatSize(static_cast<int64_t>(state.memoryLimit)) +
                      " stack:" + formatSize(state.stackLimit) + "\n";
    EXPECT_EQ(occurrences(capture.text(), line), c.reported ? 2u : 1u) << c.what;
  }
}

TEST_F(MemoryMonitorTest, TheStackLimitIsPrintedAsTheSystemGivesIt) {
  if (test::underEmulator()) GTEST_SKIP() << "qemu-user ignores a guest's setrlimit(RLIMIT_STACK)";
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &saved), 0);
  // Setting the soft limit to unlimited, and restoring it afterwards, needs an unlimited hard
  // limit.
  if (saved.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "the hard stack limit is not unlimited";
  struct Case {
    rlim_t soft;
    const char* printed;
  } cases[] = {
      {8 * kMiB, " stack:8MiB\n"},
      {RLIM_INFINITY, " stack:-1\n"},  // the all-ones value is -1 as a signed number
  };
  for (const auto& c : cases) {
    rlimit limit = saved;
    limit.rlim_cur = c.soft;
    ASSERT_EQ(setrlimit(RLIMIT_STACK, &limit), 0);
    HousekeepingState state;
    StdoutCapture capture;
    core->housekeep(state, 0, 0);
    EXPECT_THAT(capture.text(), ::testing::EndsWith(c.printed));
  }
  // The saved limits are put back so later tests see the process's own stack limit.
  setrlimit(RLIMIT_STACK, &saved);
}

TEST_F(MemoryMonitorTest, ThrottlingDropsOnlyLiveVideoAndAudioWithoutCopyingThem) {
  char frame[64] = "frame";
  struct Case {
    const char* what;
    uint64_t kind;
    uint64_t flags;
    bool throttling;
    uint32_t result;
    // A result of 5 marks a dropped frame. Only an exact video or audio kind with the live flag,
    // while throttling, is dropped; the text-payload flag does not protect audio.
    uint64_t video, audio;  // counted drops
  } cases[] = {
      {"live video", DVR_KIND_VIDEO, DVR_FLAG_LIVE, true, 5, 1, 0},
      {"live audio", DVR_KIND_AUDIO, DVR_FLAG_LIVE | DVR_FLAG_TEXT_PAYLOAD, true, 5, 0, 1},
      {"video with the variant bit", DVR_KIND_VIDEO | DVR_KIND_VARIANT, DVR_FLAG_LIVE, true, 0, 0, 0},
      {"audio with the variant bit", DVR_KIND_AUDIO | DVR_KIND_VARIANT, DVR_FLAG_LIVE, true, 0, 0, 0},
      {"stored video", DVR_KIND_VIDEO, DVR_FLAG_STORED, true, 0, 0, 0},
      {"video without flags", DVR_KIND_VIDEO, 0, true, 0, 0, 0},
      {"live alarm", DVR_KIND_ALARM, DVR_FLAG_LIVE, true, 0, 0, 0},
      {"video and audio bits together", DVR_KIND_VIDEO | DVR_KIND_AUDIO, DVR_FLAG_LIVE, true, 0, 0, 0},
      {"live video, not throttling", DVR_KIND_VIDEO, DVR_FLAG_LIVE, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    TestPeer::setThrottling(*core, c.throttling);
    EventParms e{};
    e.size = DVR_EVENT_SIZE;
    e.version = DVR_EVENT_VERSION;
    e.source = 0x00050000;
    e.kind = c.kind;
    e.flags = c.flags;
    e.data = frame;
    e.dataLength = sizeof frame;
    // The drop counters and the block count are shared by the whole process, so each case compares
    // differences from before its own post.
    const uint64_t video = statsCounters.throttledVideo, audio = statsCounters.throttledAudio;
    // An event that is kept is copied into one new reference block for the queue; a dropped one
    // adds none.
    const uint32_t blocks = refBlockCount;
    const size_t queued = TestPeer::queue(*core).size();

    EXPECT_EQ(core->postEvent(e), c.result) << c.what;
    EXPECT_EQ(statsCounters.throttledVideo - video, c.video) << c.what;
    EXPECT_EQ(statsCounters.throttledAudio - audio, c.audio) << c.what;
    const bool dropped = c.result == 5;
    EXPECT_EQ(TestPeer::queue(*core).size(), queued + (dropped ? 0 : 1)) << c.what;
    EXPECT_EQ(refBlockCount, blocks + (dropped ? 0 : 1)) << c.what << ": a dropped frame is never copied";
  }
}

}  // namespace
}  // namespace tl::core
