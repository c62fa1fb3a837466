// The media clock of rtspcam over simulated hours of pictures: media time
// stays within 100 ms of arrival, frame spacing stays the camera's within
// 1 %, steps of the wall clock show at the next picture, jumps of the
// camera's clock re-anchor it, and held-up pictures never go back.
#include "rtspcam_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>

namespace {

constexpr int64_t kWallEpoch = 1'700'000'000'000'000;  // microseconds

// An hour at `fps` from a camera whose clock runs `ppm` parts per million
// fast (negative: slow), arrivals delayed by 0..`jitterUs`; the wall clock
// steps by `wallStepUs` after half an hour.
struct Camera {
  double fps;
  int ppm;
  int64_t jitterUs;
  int64_t wallStepUs;
};

TEST(RtspcamClock, MediaTimeStaysWithArrivalForAnHour) {
  const Camera kRuns[] = {
      {25, 0, 5000, 0},       {25, 1000, 5000, 0},   {25, -1000, 5000, 0},
      {2, 1000, 20000, 0},    {2, -1000, 20000, 0},  {30000.0 / 1001, 1000, 30000, 0},
      {25, 0, 5000, -172'800'000'000},                // set two days back
      {5, -1000, 5000, 3'600'000'000},                // an hour forward
  };
  for (const auto& run : kRuns) {
    SCOPED_TRACE(testing::Message() << run.fps << " fps, " << run.ppm << " ppm, jitter " << run.jitterUs
                                    << " us, wall step " << run.wallStepUs << " us");
    std::mt19937 random(7);
    std::uniform_int_distribution<int64_t> jitter(0, run.jitterUs);
    rtspcam::MediaClock clock;
    const int64_t frames = static_cast<int64_t>(3600 * run.fps);
    const double spacingUs = 1e6 / run.fps;
    int64_t lastMedia = 0, lastCamera = 0, worst = 0;
    for (int64_t i = 0; i < frames; ++i) {
      const int64_t real = static_cast<int64_t>(static_cast<double>(i) * spacingUs);
      const int64_t camera = 5'000'000 + static_cast<int64_t>(static_cast<double>(real) * (1e6 + run.ppm) / 1e6);
      const int64_t steady = 1'000'000'000 + real + jitter(random);
      const int64_t wallOffset = kWallEpoch + (i >= frames / 2 ? run.wallStepUs : 0);
      const int64_t media = clock.stamp(camera, steady, steady + wallOffset);
      ASSERT_EQ(clock.jump(), 0) << "frame " << i;
      const int64_t late = steady + wallOffset - media;
      worst = std::max(worst, std::abs(late));
      ASSERT_LE(std::abs(late), 100'000) << "frame " << i;
      if (i > 0 && i != frames / 2) {
        // The camera's spacing, changed by at most 1 % of the arrival spacing.
        const int64_t cameraStep = camera - lastCamera, mediaStep = media - lastMedia;
        ASSERT_LE(std::abs(mediaStep - cameraStep), static_cast<int64_t>(spacingUs / 100) + run.jitterUs / 100 + 1)
            << "frame " << i;
      }
      if (i == frames / 2) {
        EXPECT_NEAR(media - lastMedia, run.wallStepUs + spacingUs, 2 * run.jitterUs + 1000);
      }
      lastMedia = media;
      lastCamera = camera;
    }
    RecordProperty("worst", static_cast<int>(worst));
  }
}

TEST(RtspcamClock, AJumpOfTheCameraClockReAnchorsAtArrival) {
  for (const int64_t jumpUs : {10'000'000LL, 600'000LL, 150'000LL, -150'000LL, -600'000LL, -10'000'000LL}) {
    SCOPED_TRACE(testing::Message() << "camera clock jumps by " << jumpUs << " us");
    rtspcam::MediaClock clock;
    int64_t camera = 0, steady = 1'000'000;
    for (int i = 0; i < 100; ++i, camera += 40'000, steady += 40'000) clock.stamp(camera, steady, steady);
    EXPECT_EQ(clock.stamp(camera + jumpUs, steady, steady), steady) << "the jumped picture is stamped with its arrival";
    EXPECT_EQ(clock.jump(), jumpUs);
    camera += jumpUs + 40'000;
    steady += 40'000;
    EXPECT_EQ(clock.stamp(camera, steady, steady), steady) << "and the next is spaced by the camera's clock";
    EXPECT_EQ(clock.jump(), 0);
  }
}

TEST(RtspcamClock, PicturesHeldUpAndDeliveredInABurstNeverGoBack) {
  rtspcam::MediaClock clock;
  int64_t camera = 0, steady = 1'000'000, last = 0;
  const auto stamp = [&](int64_t arrival) {
    const int64_t media = clock.stamp(camera, arrival, arrival);
    EXPECT_GT(media, last);
    EXPECT_LE(std::abs(media - arrival), rtspcam::MediaClock::kResyncUs) << "camera time " << camera;
    last = media;
    camera += 40'000;
  };
  for (int i = 0; i < 50; ++i, steady += 40'000) stamp(steady);
  // A second of pictures held up, then delivered within 10 ms.
  steady += 1'000'000;
  for (int i = 0; i < 25; ++i) stamp(steady + i * 400);
  steady += 40'000;
  for (int i = 0; i < 50; ++i, steady += 40'000) stamp(steady);
}

}  // namespace
