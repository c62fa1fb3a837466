// The once-a-minute statistics line, driven with chosen times and counters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/stats_counters.h"
#include "events/data_block.h"
#include "events/dispatcher.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

using test::ScopedCore;
using test::StdoutCapture;

// Nanoseconds in a minute; times given to writeStatistics are in nanoseconds, and a line is due
// once now is at least a minute past lastStatisticsTime, as the calls at kMinute - 1 and kMinute
// below show.
constexpr int64_t kMinute = 60'000'000'000;

// The text of the one line written, after its tag ("" when none).
std::string lineOf(const std::string& out) {
  // The tag ends with the ANSI reset sequence and a space, five bytes in all, so the line's own
  // text starts five bytes after the match.
  const auto at = out.find("\x1b[0m ");
  return at == std::string::npos ? "" : out.substr(at + 5);
}

TEST(Statistics, TheLineSummarisesThePeriodAndResetsItsCounters) {
  ScopedCore core;
  core->RequestStop();  // lines are written, not queued
  DispatcherState state;
  // With the last line at 0 and the call at kMinute, exactly one minute has passed, so the line is
  // due.
  state.lastStatisticsTime = 0;
  state.queueDepth = 1234;
  state.eventsTaken = 56789;
  state.idleWakeups = 17;
  state.logDeliveryMicros = 4321;
  statsCounters.throttledVideo = 1500;
  statsCounters.throttledAudio = 2;
  statsCounters.ipcPacketsOut = 3;
  statsCounters.ipcPacketsIn = 4000;
  statsCounters.ipcBytesIn = 150000;
  statsCounters.searchRequests = 5;
  statsCounters.searchCancels = 1;
  statsCounters.searchResults = 70;
  statsCounters.searchResultBytes = 4096;
  statsCounters.memoryInUse = 13107200;  // 12.5 MiB, the first reading
  // Holder id 0 is printed as Core, so two references held under it give "top: Core 2"; refsHeld
  // is shared, so the count is taken back at the end of the test.
  refsHeld[0].fetch_add(2);

  StdoutCapture capture;
  core->writeStatistics(state, kMinute);
  // Worked numbers: 150000 bytes in are 146.484375 KiB, shown to two places as 146.49KiB; 13107200
  // bytes are 12.5 MiB, and against a previous reading of 0 the change is +12.5MiB; counts are
  // grouped by thousands with commas.
  EXPECT_EQ(lineOf(capture.text()),
            "InQ:1,234 events:56,789 idle:17s throttled[v:1,500 a:2]\n"
            "ltm:4,321us ipc[r:3 p:4,000 d:146.49KiB] srch[r:5 c:1 p:70 d:4,096] cDev:0\n"
            "memory[inuse:12.5MiB +12.5MiB] refblks:0(0) top: Core 2\n");
  // The time of this line becomes the new start, so the next line is due one minute after kMinute.
  EXPECT_EQ(state.lastStatisticsTime, kMinute);
  EXPECT_EQ(state.eventsTaken, 0u);
  EXPECT_EQ(state.idleWakeups, 0u);
  EXPECT_EQ(state.logDeliveryMicros, 0u);
  EXPECT_EQ(state.queueDepth, 1234u) << "a reading, not a count";
  for (auto* counter : {&statsCounters.throttledVideo, &statsCounters.ipcPacketsIn, &statsCounters.ipcBytesIn,
                        &statsCounters.searchResultBytes, &statsCounters.searchCancels})
    EXPECT_EQ(counter->load(), 0u);
  // Memory is a reading and is kept; it is copied into previousMemoryInUse so the next line can
  // show the change against it.
  EXPECT_EQ(statsCounters.memoryInUse.load(), 13107200u);
  EXPECT_EQ(statsCounters.previousMemoryInUse.load(), 13107200u);
  refsHeld[0].fetch_sub(2);
}

TEST(Statistics, OneLineAMinuteAndMemoryChangesShown) {
  ScopedCore core;
  core->RequestStop();
  DispatcherState state;
  // Starting a minute before 0 makes the first call, at 0, due at once.
  state.lastStatisticsTime = -kMinute;
  statsCounters.memoryInUse = 0;
  statsCounters.previousMemoryInUse = 0;
  StdoutCapture capture;
  core->writeStatistics(state, 0);  // first: due at once; no reading yet
  core->writeStatistics(state, kMinute - 1);  // 59.999999999 s later: not due
  statsCounters.memoryInUse = 8 * 1048576;
  core->writeStatistics(state, kMinute);  // due
  statsCounters.memoryInUse = 6 * 1048576;
  // One minute and 1 ns after the line at kMinute, so due; 8 MiB down to 6 MiB shows as -2MiB.
  core->writeStatistics(state, 2 * kMinute + 1);
  core->writeStatistics(state, 3 * kMinute + 2);  // unchanged memory: no difference shown
  const auto out = capture.text();
  std::vector<std::string> memory;
  // Takes the text between "memory[inuse:" (13 characters) and the next ']' of every line;
  // stepping past the match finds the next one.
  for (size_t at = 0; (at = out.find("memory[inuse:", at)) != std::string::npos; ++at)
    memory.push_back(out.substr(at + 13, out.find(']', at) - at - 13));
  // Both readings are 0 on the first line and equal on the last, so neither shows a change part.
  EXPECT_EQ(memory, (std::vector<std::string>{"0", "8MiB +8MiB", "6MiB -2MiB", "6MiB"}));
}

// Holders without a name print as unknown; with seven holders only the five biggest are listed,
// biggest first, and with none nothing follows "top: ".
TEST(Statistics, TopListsTheFiveBiggestHoldersByCountThenId) {
  ScopedCore core;
  core->RequestStop();
  struct Case {
    std::vector<std::pair<uint32_t, uint64_t>> held;
    const char* top;
  } cases[] = {
      {{{5, 10}, {2, 10}, {9, 3}}, "unknown 10, unknown 10, unknown 3"},
      {{{0, 1}, {1, 7}, {2, 6}, {3, 5}, {4, 4}, {6, 3}, {7, 9}}, "unknown 9, unknown 7, unknown 6, unknown 5, unknown 4"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // Each case adds its references and removes them at the end, so every case starts with no
    // references held.
    for (const auto& [id, count] : c.held) refsHeld[id].fetch_add(count);
    DispatcherState state;
    state.lastStatisticsTime = -kMinute;
    StdoutCapture capture;
    // 1 ns is more than a minute after -kMinute, so the line is due.
    core->writeStatistics(state, 1);
    const auto out = capture.text();
    EXPECT_THAT(out, ::testing::EndsWith(std::string(" top: ") + c.top + "\n"));
    for (const auto& [id, count] : c.held) refsHeld[id].fetch_sub(count);
  }
}

TEST(Statistics, ASilencedLineStillResetsTheCounters) {
  ScopedCore core;
  core->RequestStop();
  // With the level for id 0 set to 50, the statistics line is not written.
  core->log().setLevel(0, 50);
  DispatcherState state;
  state.lastStatisticsTime = -kMinute;
  state.eventsTaken = 9;
  statsCounters.searchRequests = 4;
  StdoutCapture capture;
  core->writeStatistics(state, 1);
  EXPECT_EQ(capture.text(), "");
  // The counters are still reset though nothing was written, so the next period does not carry
  // this one's counts.
  EXPECT_EQ(state.eventsTaken, 0u);
  EXPECT_EQ(statsCounters.searchRequests.load(), 0u);
}

}  // namespace
}  // namespace tl::core
