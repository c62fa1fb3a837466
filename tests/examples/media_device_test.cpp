// The media examples of the device build, run as the device runs them: the
// AArch64 core with the AArch64 camera and recorder, through qemu-user,
// records the RTSP test source running natively beside it, and this machine's
// ffprobe plays what was written. One short recording: the native build runs
// the whole recording suite.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "examples/media_rig.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

using std::chrono::seconds;
using namespace media_test;

TEST(MediaOnDevice, TheDeviceBuildRecordsSegmentsThatPlayWithEveryFrame) {
  RtspSource source;
  MediaRig rig(source.url(), 1);
  // Two closed one-second segments, and the third begun.
  ASSERT_TRUE(test::eventually([&] { return rig.segments().size() >= 3; }, seconds(90))) << rig.core().out();
  ASSERT_EQ(rig.stop(), 0) << rig.core().out();

  // What is checked holds however slowly the emulator runs: the frames'
  // spacing and the segments' lengths follow arrival times, which the native
  // build's tests check.
  const auto camera = test::readSummary(rig.path("rtspcam.summary"));
  const auto recorder = test::readSummary(rig.path("tsrecorder.summary"));
  const auto segments = rig.segments();
  ASSERT_GE(segments.size(), 3u) << rig.core().out();
  long total = 0;
  for (const auto& segment : segments) {
    SCOPED_TRACE(segment);
    const Probe p = probe(segment);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.complaints, "");
    EXPECT_EQ(p.codec, "h264");
    ASSERT_FALSE(p.pts.empty());
    // Every packet written decodes as a frame.
    EXPECT_EQ(p.frames, static_cast<long>(p.pts.size()));
    total += p.frames;
  }
  EXPECT_EQ(std::to_string(total), recorder.at("frames recorded"));
  EXPECT_EQ(recorder.at("frames dropped"), "0");
  // Every frame the camera posted from the first key frame on is in the
  // segments: only those before it are not recordable.
  const long posted = std::stol(camera.at("frames posted"));
  EXPECT_GE(posted, total);
  EXPECT_LT(posted - total, kKeyInterval);
}

}  // namespace
}  // namespace tl::core
