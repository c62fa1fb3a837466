// The media examples through the real binary: the RTSP test source streams
// H.264 on 127.0.0.1, the core runs rtspcam, tsrecorder and the client under
// the daemon's end of a real channel, and what comes out is read back with
// ffprobe, as a person would play it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Runs argv to its end and returns its standard output (and error, when
// `withErrors`); `status` gets the exit status, or -1 when it did not run.
std::string run(const std::vector<std::string>& argv, int& status, bool withErrors = false) {
  int out[2];
  status = -1;
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    if (withErrors) dup2(out[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int raw = 0;
  if (pid > 0 && waitpid(pid, &raw, 0) == pid && WIFEXITED(raw)) status = WEXITSTATUS(raw);
  return text;
}

// "key=value" lines of ffprobe's default writer without section wrappers.
std::map<std::string, std::string> keyValues(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (const auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  return values;
}

// "key: value" lines of a plug-in's summary file.
std::map<std::string, std::string> readSummary(const std::string& path) {
  std::map<std::string, std::string> values;
  std::istringstream text(test::readWholeFile(path));
  for (std::string line; std::getline(text, line);)
    if (const auto colon = line.find(": "); colon != std::string::npos)
      values[line.substr(0, colon)] = line.substr(colon + 2);
  return values;
}

// What ffprobe sees of a recording: the codec, frames decoded, the
// container's duration, each packet's presentation time in 90 kHz units, and
// everything it complained about.
struct Probe {
  int status = -1;
  std::string codec;
  long frames = -1;
  double duration = -1;
  std::vector<long long> pts;
  std::string complaints;
};

Probe probe(const std::string& file) {
  Probe p;
  int status = 0;
  const auto values = keyValues(run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                                     "-show_entries", "stream=codec_name,nb_read_frames:format=duration", "-of",
                                     "default=nw=1", file},
                                    p.status));
  if (values.count("codec_name")) p.codec = values.at("codec_name");
  if (values.count("nb_read_frames") && values.at("nb_read_frames") != "N/A") p.frames = std::stol(values.at("nb_read_frames"));
  if (values.count("duration") && values.at("duration") != "N/A") p.duration = std::stod(values.at("duration"));
  std::istringstream pts(run({"ffprobe", "-v", "quiet", "-select_streams", "v:0", "-show_entries", "packet=pts",
                              "-of", "csv=p=0", file},
                             status));
  for (std::string line; std::getline(pts, line);)
    if (!line.empty() && line != "N/A") p.pts.push_back(std::stoll(line));
  p.complaints = run({"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames", "-of",
                      "csv=p=0", file},
                     status, true);
  return p;
}

// The largest gap between consecutive packets, in 90 kHz units.
long long largestGap(const std::vector<long long>& pts) {
  long long gap = 0;
  for (size_t i = 1; i < pts.size(); ++i) gap = std::max(gap, pts[i] - pts[i - 1]);
  return gap;
}

// The RTSP test source as a child process; its URL is the line it prints once
// it listens. Stopped (SIGTERM) at destruction.
class RtspSource {
 public:
  explicit RtspSource(int port = 0) { start(port); }
  ~RtspSource() { stop(); }
  const std::string& url() const { return url_; }
  int port() const { return port_; }

  void start(int port) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      const std::string p = std::to_string(port);
      const std::string r = std::to_string(kFps);
      const std::string k = std::to_string(kKeyInterval);
      execl(RTSP_TESTSRC_BINARY, RTSP_TESTSRC_BINARY, "-p", p.c_str(), "-r", r.c_str(), "-k", k.c_str(), "-s",
            "320x240", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    out_ = out[0];  // kept open: the source may print more, and must not get SIGPIPE
    ASSERT_EQ(line.rfind("rtsp://127.0.0.1:", 0), 0u) << "the test source printed: " << line;
    url_ = line;
    port_ = std::stoi(line.substr(17));
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string url_;
};

// A device folder with LogPI and the media examples, the core started on it
// under the daemon's end of a real channel.
class MediaRig {
 public:
  MediaRig(const std::string& url, int segmentSeconds, const std::string& clientSettings = "") {
    fs::copy_file(LOGPI_PLUGIN, layout_.dir() + "/plugins/LogPI.so");
    std::vector<std::string> plugins = {"rtspcam", "tsrecorder"};
    if (!clientSettings.empty()) plugins.push_back("client");
    for (const auto& name : plugins)
      fs::copy_file(std::string(EXAMPLE_PLUGIN_DIR) + "/" + name + ".so", layout_.dir() + "/plugins/" + name + ".so");
    write("rtspcam.xml", "<rtspcam url=\"" + url + "\" cameraId=\"7\"/>");
    write("tsrecorder.xml", "<tsrecorder folder=\"recordings\" segmentSeconds=\"" + std::to_string(segmentSeconds) +
                                "\" maxQueued=\"2048\"/>");
    if (!clientSettings.empty()) write("client.xml", clientSettings);
    core_.emplace(std::vector<std::string>{"3"}, layout_.binary(), layout_.dir(), daemon_.coreEnd());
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

  const auto camera = readSummary(rig.path("rtspcam.summary"));
  const auto recorder = readSummary(rig.path("tsrecorder.summary"));
  const auto segments = rig.segments();
  ASSERT_GE(segments.size(), 4u) << rig.core().out();
  long total = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(segments[i]);
    const Probe p = probe(segments[i]);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.complaints.find_first_not_of("0123456789\n"), std::string::npos) << p.complaints;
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

  const auto client = readSummary(rig.path("client.summary"));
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
  EXPECT_EQ(clip.complaints.find_first_not_of("0123456789\n"), std::string::npos) << clip.complaints;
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

  const auto camera = readSummary(rig.path("rtspcam.summary"));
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

}  // namespace
}  // namespace tl::core
