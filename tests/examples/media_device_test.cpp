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

  const auto recorder = test::readSummary(rig.path("tsrecorder.summary"));
  const auto segments = rig.segments();
  ASSERT_GE(segments.size(), 3u) << rig.core().out();
  long total = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(segments[i]);
    const Probe p = probe(segments[i]);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.complaints, "");
    EXPECT_EQ(p.codec, "h264");
    ASSERT_FALSE(p.pts.empty());
    // Every frame of the stream, one 40 ms step after the other.
    EXPECT_EQ(p.frames, static_cast<long>(p.pts.size()));
    EXPECT_LE(largestGap(p.pts), 90000 / kFps + 90);
    total += p.frames;
    if (i + 1 < segments.size()) {
      // A closed segment holds one key interval: a second of frames.
      EXPECT_NEAR(p.duration, 1.0, 2.0 / kFps) << "frames " << p.frames;
      EXPECT_NEAR(p.frames, kFps, 2);
    }
  }
  EXPECT_EQ(std::to_string(total), recorder.at("frames recorded"));
  EXPECT_EQ(recorder.at("frames dropped"), "0");
}

}  // namespace
}  // namespace tl::core
