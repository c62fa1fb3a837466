// The media examples through the real binary: the RTSP test source streams
// H.264 on 127.0.0.1, the core runs rtspcam, tsrecorder and the client under
// the daemon's end of a real channel, and what comes out is read back with
// ffprobe, as a person would play it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "examples/media_rig.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using namespace media_test;

TEST(MediaExamples, ClosedSegmentsPlayWithTheirLengthAndEveryFrame) {
  RtspSource source;
  MediaRig rig(source.url(), 2);
  // Three closed segments, and the fourth begun.
  ASSERT_TRUE(test::eventually([&] { return rig.segments().size() >= 4; }, seconds(60))) << rig.core().out();
  ASSERT_EQ(rig.stop(), 0) << rig.core().out();

  const auto camera = test::readSummary(rig.path("rtspcam.summary"));
  const auto recorder = test::readSummary(rig.path("tsrecorder.summary"));
  const auto segments = rig.segments();
  ASSERT_GE(segments.size(), 4u) << rig.core().out();
  long total = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(segments[i]);
    const Probe p = probe(segments[i]);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.complaints, "");
    EXPECT_EQ(p.codec, "h264");
    ASSERT_FALSE(p.pts.empty());
    // Every frame of the stream, one 40 ms step after the other; a picture
    // held up more than 100 ms on the way (a loaded machine) re-anchors media
    // time to its arrival, which shows as one longer step.
    EXPECT_EQ(p.frames, static_cast<long>(p.pts.size()));
    EXPECT_LE(largestGap(p.pts), 90000 / kFps + 90 * 110);
    total += p.frames;
    if (i + 1 < segments.size()) {
      // A closed segment is two seconds long, within a frame or two, and
      // begins at a key frame: a whole number of key intervals.
      EXPECT_NEAR(p.duration, 2.0, 2.0 / kFps) << "frames " << p.frames;
      EXPECT_NEAR(p.frames, 2 * kFps, 2);
    }
  }
  EXPECT_EQ(std::to_string(total), recorder.at("frames recorded"));
  EXPECT_EQ(recorder.at("frames dropped"), "0");
  // Frames the camera posted before the first key frame are not recordable.
  const long posted = std::stol(camera.at("frames posted"));
  EXPECT_GE(posted, total);
  EXPECT_LT(posted - total, kKeyInterval);
}

TEST(MediaExamples, ASearchByTimeReturnsTheRangeFromTheKeyFrameBeforeIt) {
  RtspSource source;
  // The client searches the last 1.5 s after 7 s, writes the results into a
  // clip, and cancels a second search after three results.
  MediaRig rig(source.url(), 2,
               "<client delay=\"7000\" window=\"1500\" searchTimeout=\"20000\" cancelAfter=\"3\" clip=\"clip.h264\"/>");
  ASSERT_TRUE(test::eventually([&] { return fs::exists(rig.path("client.summary")); }, seconds(60)));
  ASSERT_EQ(rig.stop(), 0);

  const auto client = test::readSummary(rig.path("client.summary"));
  ASSERT_EQ(client.at("search complete"), "yes");
  uint64_t from = 0, to = 0;
  std::istringstream(client.at("search window")) >> from >> to;
  uint64_t first = 0;
  std::string kind;
  std::istringstream(client.at("first result")) >> first >> kind;
  EXPECT_EQ(kind, "key");
  EXPECT_LE(first, from);
  EXPECT_LT(from - first, 1000u * kKeyInterval / kFps) << "the key frame at or before the start, not an earlier one";
  // Every frame from that key frame to the end of the range, 40 ms apart.
  const long expected = static_cast<long>((to - first) / (1000 / kFps)) + 1;
  const long found = std::stol(client.at("frames found"));
  EXPECT_NEAR(found, expected, 1);
  EXPECT_EQ(client.at("clip frames"), client.at("frames found"));
  EXPECT_EQ(client.at("cancelled search stopped early"), "yes");

  // The clip plays: every frame decodes.
  const Probe clip = probe(rig.path("clip.h264"));
  EXPECT_EQ(clip.status, 0);
  EXPECT_EQ(clip.codec, "h264");
  EXPECT_EQ(clip.frames, found);
  EXPECT_EQ(clip.complaints, "");
}

TEST(MediaExamples, TheCameraComesBackWhenTheServerDoes) {
  RtspSource source;
  const int port = source.port();
  MediaRig rig(source.url(), 1);
  ASSERT_TRUE(test::eventually([&] { return rig.recorded(20000); }, seconds(30))) << rig.core().out();
  source.stop();
  std::this_thread::sleep_for(seconds(2));
  const size_t before = rig.segments().size();
  source.start(port);
  // Recording resumes by itself: new segments after the restart.
  ASSERT_TRUE(test::eventually([&] { return rig.segments().size() >= before + 2; }, seconds(40)))
      << rig.core().out();
  ASSERT_EQ(rig.stop(), 0);

  const auto camera = test::readSummary(rig.path("rtspcam.summary"));
  EXPECT_EQ(camera.at("connections"), "2");
  EXPECT_EQ(camera.at("outages"), "1");
  // The outage is logged once, not once per retry.
  const std::string out = rig.core().out();
  size_t lost = 0;
  for (size_t at = out.find(" lost: "); at != std::string::npos; at = out.find(" lost: ", at + 1)) ++lost;
  EXPECT_EQ(lost, 1u) << out;
  for (const auto& segment : rig.segments()) {
    SCOPED_TRACE(segment);
    const Probe p = probe(segment);
    EXPECT_EQ(p.status, 0);
    EXPECT_GT(p.frames, 0);
  }
}

TEST(MediaExamples, TheOpenSegmentIsReadableAfterTheCoreIsKilled) {
  RtspSource source;
  MediaRig rig(source.url(), 3600);  // one segment, open when the core dies
  ASSERT_TRUE(test::eventually([&] { return rig.recorded(60000); }, seconds(30))) << rig.core().out();
  std::this_thread::sleep_for(seconds(2));  // the source runs in real time
  ASSERT_EQ(kill(rig.core().pid(), SIGKILL), 0);
  EXPECT_EQ(rig.core().wait(seconds(10)), 128 + SIGKILL);

  const auto segments = rig.segments();
  ASSERT_EQ(segments.size(), 1u);
  const Probe p = probe(segments[0]);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.codec, "h264");
  EXPECT_GE(p.frames, 2 * kFps) << "the frames written before the kill";
  // Up to its last packet: every packet read decodes, with no gap.
  EXPECT_NEAR(p.frames, static_cast<long>(p.pts.size()), 1);
  EXPECT_LE(largestGap(p.pts), 90000 / kFps + 90);
}

// A frame is posted when the first packet of the next one arrives, so the
// probe sees frame i as frame i + 1 reaches the camera: each frame's media
// time is within 100 ms of that moment. Holds for the first frames and the
// later ones alike.
void expectStampedAtArrival(const std::vector<Frame>& frames) {
  ASSERT_GE(frames.size(), 2u);
  for (size_t i = 1; i < frames.size(); ++i)
    EXPECT_NEAR(frames[i].media, frames[i - 1].wall, 100) << "frame " << i;
}

TEST(MediaExamples, FrameTimesAreWhenFramesArriveFromTheFirstFrameOn) {
  // At 2 fps stream analysis used to hold 2.5 s of frames back.
  RtspSource source(0, {"-r", "2", "-k", "2", "-s", "320x240"});
  MediaRig rig(source.url(), 60, "", {}, true);
  ASSERT_TRUE(test::eventually([&] { return rig.frames().size() >= 8; }, seconds(30))) << rig.core().out();
  ASSERT_EQ(rig.stop(), 0);
  const auto frames = rig.frames();
  EXPECT_EQ(frames.front().key, 1);
  expectStampedAtArrival(frames);
}

TEST(MediaExamples, FrameTimesFollowAStepOfTheWallClockWhileConnected) {
  RtspSource source(0, {"-r", "5", "-k", "5", "-s", "320x240"});
  const std::string dir = test::makeTempDir(), control = dir + "/faketime";
  test::writeWholeFile(control, "-2d\n");  // set two days back
  const auto realNow = [] {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  };
  {
    MediaRig rig(source.url(), 60, "", steppedClock(control), true);
    ASSERT_TRUE(test::eventually([&] { return rig.frames().size() >= 5; }, seconds(30))) << rig.core().out();
    test::writeWholeFile(control, "+0\n");  // and corrected
    const long long corrected = realNow();
    // Frames the probe saw a second after the correction.
    const auto settled = [&] {
      std::vector<Frame> after;
      for (const auto& f : rig.frames())
        if (f.wall >= corrected + 1000) after.push_back(f);
      return after;
    };
    ASSERT_TRUE(test::eventually([&] { return settled().size() >= 5; }, seconds(30))) << rig.core().out();
    ASSERT_EQ(rig.stop(), 0);
    const auto frames = rig.frames();
    std::vector<Frame> before;
    for (const auto& f : frames)
      if (f.wall < corrected - 86400000) before.push_back(f);
    ASSERT_GE(before.size(), 5u);
    expectStampedAtArrival(before);
    expectStampedAtArrival(settled());
    EXPECT_EQ(test::readSummary(rig.path("rtspcam.summary")).at("connections"), "1") << "no reconnection";
  }
  fs::remove_all(dir);
}

TEST(MediaExamples, DetailsFollowAChangeOfSizeAndRateMidStream) {
  // 320x240 at 10 fps, then 640x480 at 5 fps in the same session.
  RtspSource source(0, {"-r", "10", "-k", "10", "-s", "320x240", "-c", "2:640x480:5"});
  MediaRig rig(source.url(), 60, "", {}, true);
  const auto changed = [&] {
    size_t n = 0;
    for (const auto& f : rig.frames()) n += f.width == 640;
    return n;
  };
  ASSERT_TRUE(test::eventually([&] { return changed() >= 5; }, seconds(30))) << rig.core().out();
  ASSERT_EQ(rig.stop(), 0);
  const auto frames = rig.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().width, 320u);
  EXPECT_EQ(frames.front().height, 240u);
  EXPECT_EQ(frames.front().millifps, 10000u);
  EXPECT_EQ(frames.back().width, 640u);
  EXPECT_EQ(frames.back().height, 480u);
  EXPECT_EQ(frames.back().millifps, 5000u);
  for (const auto& f : frames) EXPECT_EQ(f.camera, 7u);
  const auto camera = test::readSummary(rig.path("rtspcam.summary"));
  EXPECT_EQ(camera.at("connections"), "1") << "no reconnection";
  EXPECT_EQ(camera.at("size"), "640x480");
  EXPECT_NE(rig.core().out().find("camera 7: stream now 640x480 at 5 fps"), std::string::npos) << rig.core().out();
}

TEST(MediaExamples, NoCredentialOfTheUrlReachesTheConsoleOrTheLog) {
  RtspSource source(0, {"-r", "10", "-k", "10", "-s", "320x240"});
  const std::string url = "rtsp://admin:Secret0@127.0.0.1:" + std::to_string(source.port()) +
                          "/test?user=admin&amp;password=Secret1&amp;PWD=Secret2&amp;token=Secret3";
  MediaRig rig(url, 60);
  ASSERT_TRUE(test::eventually([&] { return rig.core().out().find(" receiving ") != std::string::npos; }, seconds(30)))
      << rig.core().out();
  source.stop();  // the outage line names the camera too
  ASSERT_TRUE(test::eventually([&] { return rig.core().out().find(" lost: ") != std::string::npos; }, seconds(30)))
      << rig.core().out();
  ASSERT_EQ(rig.stop(), 0);
  const std::string shown = "rtsp://admin:***@127.0.0.1:" + std::to_string(source.port()) +
                            "/test?user=admin&password=***&PWD=***&token=***";
  const std::string out = rig.core().out(), log = test::readWholeFile(rig.path("LogPI.log"));
  for (const auto& [what, text] : {std::pair{"console", out}, std::pair{"LogPI.log", log}}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(text.find("Secret"), std::string::npos) << text;
    EXPECT_NE(text.find("receiving 320x240 H.264 from " + shown), std::string::npos) << text;
    EXPECT_NE(text.find(shown + " lost: "), std::string::npos) << text;
  }
  for (const auto& file : {"rtspcam.summary", "tsrecorder.summary"})
    EXPECT_EQ(test::readWholeFile(rig.path(file)).find("Secret"), std::string::npos) << file;
}

}  // namespace
}  // namespace tl::core
