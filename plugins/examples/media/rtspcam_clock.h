// rtspcam: a camera's presentation times mapped onto the wall clock. Part of
// the rtspcam example plug-in; header-only so its tests can include it.
#pragma once

#include <cstdint>

namespace rtspcam {

// The media time of each picture is the moment its first packet arrived,
// smoothed: the camera's own clock gives the spacing of pictures, and the
// difference between that clock and arrivals is followed slowly, so a camera
// clock running fast or slow (0.1 % and well beyond) is absorbed without a
// jump, by changing a picture's spacing by at most 1 % of the time between
// arrivals. Everything is in microseconds.
//   - The steady clock carries the mapping; the wall clock is added at each
//     picture, so a step of the wall clock shows in the next picture's time.
//   - A jump of the camera's clock (a picture arriving more than 0.5 s before
//     its predicted time, or more than 0.5 s after it for 2 s of arrivals)
//     re-anchors the mapping at the arrival; jump() then says by how much.
// One instance per connection; not safe to share between threads.
class MediaClock {
 public:
  static constexpr int64_t kJumpUs = 500'000;
  static constexpr int64_t kLateForUs = 2'000'000;

  // A picture with camera time `cameraUs` whose first packet arrived at
  // `steadyUs` (steady clock) and `wallUs` (wall clock, read together).
  // Returns its media time on the wall clock.
  int64_t stamp(int64_t cameraUs, int64_t steadyUs, int64_t wallUs) {
    jump_ = 0;
    if (!anchored_) {
      anchored_ = true;
      offset_ = steadyUs - cameraUs;
    } else {
      const int64_t late = steadyUs - (cameraUs + offset_);
      if (late < kJumpUs) lateSince_ = -1;
      else if (lateSince_ < 0) lateSince_ = steadyUs;
      if (late < -kJumpUs || (lateSince_ >= 0 && steadyUs - lateSince_ >= kLateForUs)) {
        jump_ = -late;
        offset_ += late;
        lateSince_ = -1;
      } else {
        // Follows 1/32 of the difference, at most 1 % of the time since the
        // previous arrival.
        const int64_t most = (steadyUs > lastSteady_ ? steadyUs - lastSteady_ : 0) / 100;
        int64_t step = late / 32;
        if (step > most) step = most;
        if (step < -most) step = -most;
        offset_ += step;
      }
    }
    lastSteady_ = steadyUs;
    return cameraUs + offset_ + (wallUs - steadyUs);
  }

  // How far the camera's clock jumped at the last picture (positive: ahead),
  // 0 when it did not.
  int64_t jump() const { return jump_; }

 private:
  bool anchored_ = false;
  int64_t offset_ = 0;  // steady time minus camera time
  int64_t lastSteady_ = 0;
  int64_t lateSince_ = -1;  // first arrival of a run of late pictures, -1 when none
  int64_t jump_ = 0;
};

}  // namespace rtspcam
