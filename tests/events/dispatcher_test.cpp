// The dispatcher loop: draining after a stop, one-second idle periods, and
// the slow-delivery report.
#include <gtest/gtest.h>

#include <thread>

#include "events/data_block.h"
#include "events/dispatcher.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

using namespace std::chrono_literals;
using test::ScopedCore;
using test::StdoutCapture;

TEST(Dispatcher, AStopWithEventsQueuedDeliversThemAllThenReturns) {
  ScopedCore core;
  std::string payload = "<a/>";
  for (int i = 0; i < 3; ++i) {
    AlarmEvt e;
    e.data = payload.data();
    e.dataLength = static_cast<uint32_t>(payload.size());
    ASSERT_EQ(core->postEvent(e), 0u);
  }
  EventParms unnamed{};
  unnamed.kind = 0x80;  // a kind without a name: taken, counted, released
  unnamed.data = payload.data();
  unnamed.dataLength = 4;
  ASSERT_EQ(core->postEvent(unnamed), 0u);
  EXPECT_EQ(refBlockCount.load(), 4u);

  core->log().setLevel(0, 50);  // no statistics line, which would be an event itself
  core->RequestStop();
  DispatcherState state;
  core->runDispatcher(state);
  EXPECT_EQ(state.eventsTaken, 3u) << "the first take's statistics step starts a new period";
  EXPECT_EQ(state.queueDepth, 0u);
  EXPECT_EQ(refBlockCount.load(), 0u);
  EXPECT_EQ(refsHeld[0].load(), 0u);
}

// A poster that checked the stop flag just before the stop, and appends just
// after the dispatcher found the queue empty and returned: its event would
// never be delivered and its block would outlive the core, yet the post
// answered 0. It is refused instead, and the block freed.
TEST(Dispatcher, AnEventQueuedAfterTheDispatcherFinishedIsRefusedNotLost) {
  ScopedCore core;
  core->RequestStop();
  core->runDispatcher();
  std::string payload = "<late/>";
  AlarmEvt late;
  late.data = payload.data();
  late.dataLength = static_cast<uint32_t>(payload.size());
  EXPECT_EQ(core->queueEvent(late), 1u) << "the step after postEvent's stop check";
  EXPECT_EQ(refBlockCount.load(), 0u);
  EXPECT_EQ(TestPeer::queue(*core).size(), 0u);
}

// More records than one take holds: the statistics step counts the ones
// already taken but not yet delivered as queued, and every block is released.
TEST(Dispatcher, ALongQueueCountsTakenRecordsAsQueuedUntilDelivered) {
  ScopedCore core;
  constexpr uint32_t kEvents = 3 * kTakeBatch + 5;
  std::string payload = "<a/>";
  for (uint32_t i = 0; i < kEvents; ++i) {
    AlarmEvt e;
    e.data = payload.data();
    e.dataLength = static_cast<uint32_t>(payload.size());
    ASSERT_EQ(core->postEvent(e), 0u);
  }
  core->RequestStop();  // the statistics line is written, not queued
  DispatcherState state;
  test::StdoutCapture capture;
  core->runDispatcher(state);
  const std::string out = capture.text();
  EXPECT_NE(out.find("InQ:" + std::to_string(kEvents - 1) + " events:1 "), std::string::npos) << out;
  EXPECT_EQ(state.eventsTaken, kEvents - 1) << "the first take's statistics step starts a new period";
  EXPECT_EQ(state.queueDepth, 0u);
  EXPECT_EQ(refBlockCount.load(), 0u);
}

TEST(Dispatcher, AStopWakesAWaitingDispatcherAndEventsPostedMeanwhileArrive) {
  ScopedCore core;
  core->log().setLevel(0, 50);  // no statistics line, which would be an event itself
  DispatcherState state;
  std::thread dispatcher([&] { core->runDispatcher(state); });
  std::string payload = "frame";
  for (int i = 0; i < 10; ++i) {
    VideoEvt e;
    e.data = payload.data();
    e.dataLength = 5;
    core->postEvent(e);
    std::this_thread::sleep_for(1ms);
  }
  const auto stopAt = std::chrono::steady_clock::now();
  core->RequestStop();
  dispatcher.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 900ms) << "the stop must not wait for the period's end";
  EXPECT_EQ(state.eventsTaken, 9u) << "the first take's statistics step starts a new period";
  EXPECT_EQ(refBlockCount.load(), 0u);
}

TEST(Dispatcher, EmptyPeriodsOfOneSecondCountAsIdleWakeups) {
  ScopedCore core;
  core->log().setLevel(0, 50);  // no statistics line, which would be an event itself
  DispatcherState state;
  std::thread dispatcher([&] { core->runDispatcher(state); });
  std::this_thread::sleep_for(3500ms);
  core->RequestStop();
  dispatcher.join();
  // Three idle wake-ups; the first one's statistics step started a new period.
  EXPECT_EQ(state.idleWakeups, 2u);
  EXPECT_EQ(state.queueDepth, 0u);
  EXPECT_EQ(state.eventsTaken, 0u);
}

TEST(Dispatcher, SlowDeliveriesAreReportedOnlyAboveFiveMillisecondsAtLevelZero) {
  struct Case {
    int32_t coreLevel;
    uint64_t kind;
    uint64_t source;
    int64_t dtNanos;
    const char* report;  // the message, or null when nothing is reported
  } cases[] = {
      {0, DVR_KIND_ALARM, DVR_ADDRESS_CORE, 6'000'000, "probe took 6ms for alarm event from Core [120]"},
      {0, DVR_KIND_ALARM, DVR_ADDRESS_CORE, 5'000'000, nullptr},
      {0, DVR_KIND_ALARM, DVR_ADDRESS_CORE, 5'000'001, "probe took 5ms for alarm event from Core [120]"},
      {0, DVR_KIND_VIDEO | DVR_KIND_VARIANT, 0x002a0000, 1'234'567'890,
       "probe took 1234ms for video event from unknown [120]"},
      {0, DVR_KIND_ALARM, 0x00000000, 7'000'000, "probe took 7ms for alarm event from Core [120]"},
      {25, DVR_KIND_ALARM, DVR_ADDRESS_CORE, 6'000'000, nullptr},
      {-1, DVR_KIND_ALARM, DVR_ADDRESS_CORE, 6'000'000, nullptr},
      {0, DVR_KIND_LOG, DVR_ADDRESS_CORE, 60'000'000, nullptr},
  };
  for (const auto& c : cases) {
    ScopedCore core;
    core->log().setLevel(0, c.coreLevel);
    EventParms e{};
    e.kind = c.kind;
    e.source = c.source;
    e.dataLength = 120;
    DispatcherState state;
    StdoutCapture capture;
    core->noteDelivery("probe.test.so", e, c.dtNanos, state);
    core->RequestStop();  // the report is not queued, only written
    const auto out = capture.text();
    if (c.report == nullptr) {
      EXPECT_EQ(out, "") << c.dtNanos;
    } else {
      EXPECT_NE(out.find(std::string(" ") + c.report + "\n"), std::string::npos) << out;
      EXPECT_EQ(out.find("\x1b[38;5;248m"), 0u) << "a level-0 line";
    }
  }
}

TEST(Dispatcher, LiveLogDeliveriesAreSummedNotReported) {
  ScopedCore core;
  core->log().setLevel(0, 0);
  DispatcherState state;
  LogEvt live;
  StoredLogEvt stored;
  EventParms variant = live;
  variant.kind |= DVR_KIND_VARIANT;  // not exactly a log event: treated as any other kind
  StdoutCapture capture;
  core->noteDelivery("logpi.so", live, 6'500'999, state);
  core->noteDelivery("logpi.so", live, 999, state);
  core->noteDelivery("logpi.so", stored, 9'000'000, state);
  EXPECT_EQ(state.logDeliveryMicros, 6'500u);
  core->noteDelivery("logpi.so", variant, 9'000'000, state);
  core->RequestStop();
  const auto out = capture.text();
  EXPECT_NE(out.find("logpi took 9ms for log event from Core [0]"), std::string::npos) << out;
  EXPECT_EQ(out.find("took 6ms"), std::string::npos) << out;
}

}  // namespace
}  // namespace tl::core
