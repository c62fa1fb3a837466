// rtspcam: a camera's presentation times mapped onto the wall clock. Part of
// the rtspcam example plug-in; header-only so its tests can include it.
#pragma once

#include <cstdint>

namespace rtspcam {

// The media time of each picture is the moment its first packet arrived,
// within 100 ms, with the pictures spaced by the camera's own clock. All
// times are in microseconds.
//   - The steady clock carries the mapping from camera time to arrival; the
//     wall clock is added at each picture, so a step of the wall clock shows
//     in the next picture's time.
//   - Within 20 ms of its arrival a picture keeps the camera's spacing
//     exactly. Beyond that the mapping follows arrivals by an eighth of the
//     excess a picture, changing the spacing by at most 1 % of the time
//     between arrivals: a camera clock running fast or slow (0.1 % and well
//     beyond) is absorbed smoothly, never by a jump.
//   - A picture more than 100 ms from its arrival (the camera's clock
//     jumped, or pictures were held up on the way) re-anchors the mapping at
//     its arrival; jump() then says by how much. Media times on the steady
//     clock never go back: pictures that come in a burst are spaced 1 ms
//     apart rather than stamped before the ones already posted.
// One instance per connection; not safe to share between threads.
class MediaClock {
 public:
  static constexpr int64_t kKeepUs = 20'000;
  static constexpr int64_t kResyncUs = 100'000;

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
      if (late > kResyncUs || late < -kResyncUs) {
        jump_ = -late;
        offset_ += late;
      } else if (late > kKeepUs || late < -kKeepUs) {
        const int64_t most = (steadyUs > lastSteady_ ? steadyUs - lastSteady_ : 0) / 100;
        int64_t step = (late > 0 ? late - kKeepUs : late + kKeepUs) / 8;
        if (step > most) step = most;
        if (step < -most) step = -most;
        offset_ += step;
      }
    }
    lastSteady_ = steadyUs;
    int64_t media = cameraUs + offset_;
    if (stamped_ && media <= lastMedia_) media = lastMedia_ + 1000;
    stamped_ = true;
    lastMedia_ = media;
    return media + (wallUs - steadyUs);
  }

  // How far the camera's clock jumped at the last picture (positive: ahead),
  // 0 when the mapping was not re-anchored.
  int64_t jump() const { return jump_; }

 private:
  bool anchored_ = false, stamped_ = false;
  int64_t offset_ = 0;  // steady time minus camera time
  int64_t lastSteady_ = 0;
  int64_t lastMedia_ = 0;  // on the steady clock
  int64_t jump_ = 0;
};

}  // namespace rtspcam
