// The stall watchdog's looks at a thread's call record, driven with the times
// of each look: how long a stall lasted, as its lines say.
#include "core/watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_core.h"

namespace tl::core {
namespace {

using ::testing::HasSubstr;

constexpr int64_t kMs = 1'000'000;

struct StallTiming {
  const char* name;
  int64_t startNs;  // the call's true start and end
  int64_t endNs;
  int64_t gapNs;    // between looks: the period plus the thread's own lateness
  const char* returned;
};

void PrintTo(const StallTiming& c, std::ostream* os) { *os << c.name; }

class StallDuration : public ::testing::TestWithParam<StallTiming> {};

// The watchdog's thread wakes a little late every time, so its looks drift
// against the call; the duration it reports must still be the call's own,
// to the nearest second.
TEST_P(StallDuration, ReturnedLineGivesTheDurationToTheNearestSecond) {
  const auto& c = GetParam();
  test::ScopedCore core;
  static PluginTrace* const trace = newPluginTrace("staller.so");
  Watchdog watchdog([] { return std::string(); });
  ThreadCall call;
  call.entry.store("OnEvent");
  Watchdog::Watch watch;
  test::StdoutCapture capture;
  for (int64_t now = c.gapNs; now < c.endNs + 2 * c.gapNs; now += c.gapNs) {
    const bool running = now >= c.startNs && now < c.endNs;
    if (running && call.plugin.load() == nullptr) call.serial.store(call.serial.load() + 1);
    call.plugin.store(running ? trace : nullptr);
    watchdog.look("main", call, watch, now);
  }
  const std::string out = capture.text();
  EXPECT_THAT(out, HasSubstr("staller.so has been inside \"OnEvent\" for 3 s on the main thread")) << out;
  EXPECT_THAT(out, HasSubstr(std::string("staller.so returned from \"OnEvent\" after ") + c.returned +
                             " s on the main thread\n"))
      << out;
}

INSTANTIATE_TEST_SUITE_P(
    Looks, StallDuration,
    ::testing::Values(
        // Begins just after a look and ends just before one: counted from
        // look to look it read 9 s.
        StallTiming{"TenSeconds", 251 * kMs, 10'249 * kMs, 250 * kMs, "10"},
        StallTiming{"TenSecondsLateLooks", 1001 * kMs, 11'001 * kMs, 252'500'000, "10"},
        StallTiming{"FourSeconds", 1'100 * kMs, 5'100 * kMs, 255 * kMs, "4"},
        StallTiming{"MinuteAndAHalf", 300 * kMs, 90'500 * kMs, 251 * kMs, "90"},
        StallTiming{"ThreePointSixRoundsUp", 1'000 * kMs, 4'600 * kMs, 250 * kMs, "4"}),
    [](const ::testing::TestParamInfo<StallTiming>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tl::core
