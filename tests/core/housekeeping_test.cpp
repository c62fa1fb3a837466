// The housekeeping tick's clock rules, driven with chosen steady and wall times.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/housekeeping.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

using test::ScopedCore;
using test::StdoutCapture;

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1000 * kMs;

TEST(Housekeeping, WallClockJumpsBeyondTheSteadyProgressAreReported) {
  struct Case {
    const char* what;
    int64_t steadyStep;  // steady progress since the last check
    int64_t wallStep;    // wall progress over the same time
    const char* report;  // null: nothing reported
  } cases[] = {
      {"set forward an hour", 1500 * kMs, 1500 * kMs + 3600 * kSecond, "system time changed by 3601.50seconds"},
      {"set back an hour", 1500 * kMs, 1500 * kMs - 3600 * kSecond, "system time changed by -3598.50seconds"},
      {"half a second forward", 1500 * kMs, 2000 * kMs, nullptr},
      {"half a second back", 1500 * kMs, 1000 * kMs, nullptr},
      {"exactly 999 ms ahead", 1500 * kMs, 2499 * kMs, nullptr},
      {"1000 ms ahead", 1500 * kMs, 2500 * kMs, "system time changed by 2.50seconds"},
      {"set back to a standstill plus a second", 1 * kSecond + 1, -1000 * kMs - 1, nullptr},
      {"too early for a check", 900 * kMs, 900 * kMs + 3600 * kSecond, nullptr},
  };
  for (const auto& c : cases) {
    ScopedCore core;
    HousekeepingState state;
    const int64_t steady0 = 5000 * kSecond, wall0 = 1'700'000'000 * kSecond;
    core->housekeep(state, steady0, wall0);  // the first tick only takes its bearings
    StdoutCapture capture;
    core->housekeep(state, steady0 + c.steadyStep, wall0 + c.wallStep);
    const auto out = capture.text();
    if (c.report == nullptr)
      EXPECT_EQ(out, "") << c.what;
    else
      EXPECT_THAT(out, ::testing::EndsWith(std::string(" ") + c.report + "\n")) << c.what;
  }
}

TEST(Housekeeping, AChecksBaseMovesOnlyWhenACheckRuns) {
  ScopedCore core;
  HousekeepingState state;
  StdoutCapture capture;
  core->housekeep(state, 0, 0);
  // Ticks of 250 ms: the check runs once more than 999,999,999 ns have passed.
  for (int i = 1; i <= 3; ++i) core->housekeep(state, i * 250 * kMs, i * 250 * kMs);
  EXPECT_EQ(state.lastCheckSteadyNs, 0);
  core->housekeep(state, 1000 * kMs, 1000 * kMs);
  EXPECT_EQ(state.lastCheckSteadyNs, 1000 * kMs);
  EXPECT_EQ(state.lastCheckWallNs, 1000 * kMs);
  // A jump between checks is measured from the last check, at the next one.
  core->housekeep(state, 1250 * kMs, 1250 * kMs + 10 * kSecond);
  EXPECT_EQ(state.lastCheckWallNs, 1000 * kMs);
  core->housekeep(state, 2000 * kMs, 2000 * kMs + 10 * kSecond);
  EXPECT_THAT(capture.text(), ::testing::EndsWith(" system time changed by 11.00seconds\n"));
}

}  // namespace
}  // namespace tl::core
