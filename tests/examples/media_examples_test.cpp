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

#include "support/test_core.h"

namespace tl::core {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr int kFps = 25;
constexpr int kKeyInterval = 25;

// What ffprobe sees of a recording, in one run: the codec, frames decoded,
// the container's duration, each packet's presentation time in 90 kHz units,
// and everything it complained about.
struct Probe {
  int status = -1;
  std::string codec;
  long frames = -1;
  double duration = -1;
  std::vector<long long> pts;
  std::string complaints;
};

Probe probe(const std::string& file) {
  const std::string dir = test::makeTempDir();
  Probe p;
  {
    test::CoreProcess ffprobe({"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                               "packet=pts:stream=codec_name,nb_read_frames:format=duration", "-of", "default=nw=1",
                               file},
                              "/usr/bin/ffprobe", dir);
    p.status = ffprobe.wait(seconds(60));
    std::istringstream lines(ffprobe.out());
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos || line.substr(eq + 1) == "N/A") continue;
      const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "pts") p.pts.push_back(std::stoll(value));
      if (key == "codec_name") p.codec = value;
      if (key == "nb_read_frames") p.frames = std::stol(value);
      if (key == "duration") p.duration = std::stod(value);
    }
    p.complaints = ffprobe.err();
  }
  fs::remove_all(dir);
  return p;
}

// The largest gap between consecutive packets, in 90 kHz units.
long long largestGap(const std::vector<long long>& pts) {
  long long gap = 0;
  for (size_t i = 1; i < pts.size(); ++i) gap = std::max(gap, pts[i] - pts[i - 1]);
  return gap;
}

// The RTSP test source as a child process; its URL is the line it prints once
// it listens. Stopped at destruction.
class RtspSource {
 public:
  // `options`: the test source's own (-r, -k, -s, -c); these by default.
  explicit RtspSource(int port = 0,
                      std::vector<std::string> options = {"-r", std::to_string(kFps), "-k", std::to_string(kKeyInterval),
                                                          "-s", "320x240"})
      : dir_(test::makeTempDir()), options_(std::move(options)) {
    start(port);
  }
  ~RtspSource() {
    stop();
    fs::remove_all(dir_);
  }
  const std::string& url() const { return url_; }
  int port() const { return port_; }

  void start(int port) {
    std::vector<std::string> args{"-p", std::to_string(port)};
    args.insert(args.end(), options_.begin(), options_.end());
    process_.emplace(args, RTSP_TESTSRC_BINARY, dir_);
    ASSERT_TRUE(test::eventually([&] { return process_->out().find('\n') != std::string::npos; }, seconds(30)))
        << process_->err();
    const std::string out = process_->out();
    url_ = out.substr(0, out.find('\n'));
    ASSERT_EQ(url_.rfind("rtsp://127.0.0.1:", 0), 0u) << "the test source printed: " << out;
    port_ = std::stoi(url_.substr(17));
  }
  // SIGTERM, as an operator stops it, and its clean exit.
  void stop() {
    if (!process_) return;
    kill(process_->pid(), SIGTERM);
    EXPECT_EQ(process_->wait(seconds(10)), 0) << process_->err();
    process_.reset();
  }

 private:
  std::string dir_;
  std::vector<std::string> options_;
  std::optional<test::CoreProcess> process_;
  int port_ = 0;
  std::string url_;
};

// A frame as the probe received it: media time and the wall clock at its
// arrival, in milliseconds since 1970, and its details.
struct Frame {
  long long media = 0, wall = 0;
  unsigned width = 0, height = 0, millifps = 0, camera = 0;
  int key = 0;
};

// A device folder with LogPI and the media examples, the core started on it
// under the daemon's end of a real channel.
class MediaRig {
 public:
  // `environment`: NAME=value pairs the core runs with (through env(1)).
  // `frameProbe`: a probe plug-in that journals every frame it receives.
  MediaRig(const std::string& url, int segmentSeconds, const std::string& clientSettings = "",
           const std::vector<std::string>& environment = {}, bool frameProbe = false) {
    fs::copy_file(LOGPI_PLUGIN, layout_.dir() + "/plugins/LogPI.so");
    std::vector<std::string> plugins = {"rtspcam", "tsrecorder"};
    if (!clientSettings.empty()) plugins.push_back("client");
    for (const auto& name : plugins)
      fs::copy_file(std::string(EXAMPLE_PLUGIN_DIR) + "/" + name + ".so", layout_.dir() + "/plugins/" + name + ".so");
    write("rtspcam.xml", "<rtspcam url=\"" + url + "\" cameraId=\"7\"/>");
    write("tsrecorder.xml", "<tsrecorder folder=\"recordings\" segmentSeconds=\"" + std::to_string(segmentSeconds) +
                                "\" maxQueued=\"2048\"/>");
    if (!clientSettings.empty()) write("client.xml", clientSettings);
    if (frameProbe)
      layout_.addProbe("plugins", "frames.so", "probe_full",
                       "id=0x00210000\nvideo=" + std::to_string(DVR_RECEIVE_BIT) + "\nframes=1\n");
    if (environment.empty()) {
      core_.emplace(std::vector<std::string>{"3"}, layout_.binary(), layout_.dir(), daemon_.coreEnd());
    } else {
      std::vector<std::string> args = environment;
      args.push_back(layout_.binary());
      args.push_back("3");
      core_.emplace(args, "/usr/bin/env", layout_.dir(), daemon_.coreEnd());
    }
  }

  // The frames the probe received, in order.
  std::vector<Frame> frames() const {
    std::vector<Frame> list;
    for (const auto& line : layout_.journal("frames")) {
      Frame f;
      if (std::sscanf(line.c_str(), "frames Frame media=%lld wall=%lld size=%ux%u rate=%u camera=%u key=%d", &f.media,
                      &f.wall, &f.width, &f.height, &f.millifps, &f.camera, &f.key) == 7)
        list.push_back(f);
    }
    return list;
  }

  std::string path(const std::string& name) const { return layout_.dir() + "/" + name; }
  void write(const std::string& name, const std::string& text) { test::writeWholeFile(path(name), text); }
  test::CoreProcess& core() { return *core_; }

  // The stop packet, then the core's exit status.
  int stop() {
    daemon_.send(test::ipcPacket(0, 8, ""));
    return core_->wait(seconds(30));
  }
  // The segment files, oldest first (their names carry their start time).
  std::vector<std::string> segments() const {
    std::vector<std::string> files;
    if (fs::exists(path("recordings")))
      for (const auto& entry : fs::directory_iterator(path("recordings")))
        if (entry.path().extension() == ".ts") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
  }
  // True once the recordings hold at least `bytes` bytes of segments.
  bool recorded(uintmax_t bytes) const {
    uintmax_t total = 0;
    for (const auto& file : segments()) total += fs::file_size(file);
    return total >= bytes;
  }

 private:
  test::DeviceLayout layout_;
  test::DaemonSocket daemon_;
  std::optional<test::CoreProcess> core_;
};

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
    // Every frame of the stream, one 40 ms step after the other.
    EXPECT_EQ(p.frames, static_cast<long>(p.pts.size()));
    EXPECT_LE(largestGap(p.pts), 90000 / kFps + 90);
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

// libfaketime's clock for the core: the wall clock offset as the file at
// `control` says (re-read at every reading), the steady clock left alone.
std::vector<std::string> steppedClock(const std::string& control) {
#if defined(__x86_64__)
  const std::string library = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
#else
  const std::string library = "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1";
#endif
  EXPECT_TRUE(fs::exists(library)) << "faketime is missing: scripts/deps installs it";
  return {"LD_PRELOAD=" + library, "FAKETIME_TIMESTAMP_FILE=" + control, "FAKETIME_NO_CACHE=1",
          "FAKETIME_DONT_FAKE_MONOTONIC=1"};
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
