// The media examples' test rig: the H.264 inputs the test feeder posts and
// its journal, ffprobe's reading of a recording, the RTSP test source as a
// child process, and a device folder with LogPI and the media examples, the
// core started on it under the daemon's end of a real channel.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_core.h"

namespace tl::core::media_test {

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

inline Probe probe(const std::string& file) {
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

// 50 frames of H.264, 320x240, a key frame every 25 (each with its parameter
// sets), no B-frames, made once per run of the tests.
inline const std::string& annexBInput() {
  static const std::string file = [] {
    const std::string dir = test::makeTempDir();
    test::CoreProcess ffmpeg({"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "50",
                              "-c:v", "libx264", "-g", std::to_string(kKeyInterval), "-bf", "0", "-pix_fmt", "yuv420p",
                              "-f", "h264", dir + "/input.h264"},
                             "/usr/bin/ffmpeg", dir);
    EXPECT_EQ(ffmpeg.wait(seconds(60)), 0) << ffmpeg.err();
    return dir + "/input.h264";
  }();
  return file;
}

// Ten key frames of noise, 320x240, each larger than the muxer's 64 KiB
// output buffer (so a frame reaches the file in several writes), made once
// per run of the tests.
inline const std::string& noiseKeyFrames() {
  static const std::string file = [] {
    const std::string dir = test::makeTempDir();
    test::CoreProcess ffmpeg({"-v", "error", "-f", "lavfi", "-i",
                              "nullsrc=size=320x240:rate=25,geq=lum='random(1)*255':cb=128:cr=128", "-frames:v", "10",
                              "-c:v", "libx264", "-g", "1", "-qp", "5", "-pix_fmt", "yuv420p", "-f", "h264",
                              dir + "/noise.h264"},
                             "/usr/bin/ffmpeg", dir);
    EXPECT_EQ(ffmpeg.wait(seconds(60)), 0) << ffmpeg.err();
    return dir + "/noise.h264";
  }();
  return file;
}

// The test feeder's (h264_feeder's) journal lines that begin with `what`,
// less its stem.
inline std::vector<std::string> feederJournal(const test::DeviceLayout& layout, const std::string& what) {
  std::vector<std::string> lines;
  for (const auto& line : layout.journal("h264_feeder"))
    if (line.rfind("h264_feeder " + what, 0) == 0) lines.push_back(line.substr(12));
  return lines;
}

// The .ts files directly in `folder`, oldest first (their names carry their
// start time); none when it does not exist.
inline std::vector<std::string> segmentFiles(const std::string& folder) {
  std::vector<std::string> files;
  if (fs::exists(folder))
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().extension() == ".ts") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// libfaketime's clock for the core: the wall clock as the file at `control`
// says (re-read at every reading), the steady clock left alone.
inline std::vector<std::string> steppedClock(const std::string& control) {
#if defined(__x86_64__)
  const std::string library = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
#else
  const std::string library = "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1";
#endif
  EXPECT_TRUE(fs::exists(library)) << "faketime is missing: scripts/deps installs it";
  return {"LD_PRELOAD=" + library, "FAKETIME_TIMESTAMP_FILE=" + control, "FAKETIME_NO_CACHE=1",
          "FAKETIME_DONT_FAKE_MONOTONIC=1"};
}

// The largest gap between consecutive packets, in 90 kHz units.
inline long long largestGap(const std::vector<long long>& pts) {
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

// The frames of each camera, in the order they came.
inline std::map<unsigned, std::vector<Frame>> framesByCamera(const std::vector<Frame>& frames) {
  std::map<unsigned, std::vector<Frame>> cameras;
  for (const auto& f : frames) cameras[f.camera].push_back(f);
  return cameras;
}

// A device folder with LogPI and the media examples, the core started on it
// under the daemon's end of a real channel.
class MediaRig {
 public:
  // `environment`: NAME=value pairs the core runs with (through env(1)).
  // `frameProbe`: a probe plug-in that journals every frame it receives.
  // `cameraSettings`: the whole of rtspcam.xml, in place of the one camera at `url`.
  // `feederSettings`: the test feeder (h264_feeder) joins with these settings,
  // to search the recordings; journal("h264_feeder") has what it found.
  MediaRig(const std::string& url, int segmentSeconds, const std::string& clientSettings = "",
           const std::vector<std::string>& environment = {}, bool frameProbe = false,
           const std::string& cameraSettings = "", const std::string& feederSettings = "") {
    fs::copy_file(LOGPI_PLUGIN, layout_.dir() + "/plugins/LogPI.so");
    std::vector<std::string> plugins = {"rtspcam", "tsrecorder"};
    if (!clientSettings.empty()) plugins.push_back("client");
    for (const auto& name : plugins)
      fs::copy_file(std::string(EXAMPLE_PLUGIN_DIR) + "/" + name + ".so", layout_.dir() + "/plugins/" + name + ".so");
    write("rtspcam.xml", cameraSettings.empty() ? "<rtspcam url=\"" + url + "\" cameraId=\"7\"/>" : cameraSettings);
    write("tsrecorder.xml", "<tsrecorder folder=\"recordings\" segmentSeconds=\"" + std::to_string(segmentSeconds) +
                                "\" maxQueued=\"2048\"/>");
    if (!clientSettings.empty()) write("client.xml", clientSettings);
    if (!feederSettings.empty()) {
      fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/h264_feeder.so", layout_.dir() + "/plugins/h264_feeder.so");
      write("h264_feeder.cfg", feederSettings);
    }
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

  // The journal lines of one plug-in stem, in order.
  std::vector<std::string> journal(const std::string& stem) const { return layout_.journal(stem); }

  std::string path(const std::string& name) const { return layout_.dir() + "/" + name; }
  void write(const std::string& name, const std::string& text) { test::writeWholeFile(path(name), text); }
  test::CoreProcess& core() { return *core_; }

  // The stop packet, then the core's exit status.
  int stop() {
    daemon_.send(test::ipcPacket(0, 8, ""));
    return core_->wait(seconds(30));
  }
  // The segment files of a camera (the rig's camera is 7), oldest first
  // (their names carry their start time).
  std::vector<std::string> segments(unsigned camera = 7) const {
    return segmentFiles(path("recordings/" + std::to_string(camera)));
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

// Many cameras: the settings, the console's lines of one camera, its line
// of "rtspcam.summary", and a viewer that keeps the test stream running.

// An ffmpeg that watches the test source's stream for the length of a test,
// so the cameras join a stream that runs: the source's server can fail when
// several clients arrive together while it starts the stream.
class Viewer {
 public:
  explicit Viewer(const std::string& url) : dir_(test::makeTempDir()) {
    process_.emplace(std::vector<std::string>{"-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-c",
                                              "copy", "-f", "null", "-progress", "pipe:1", "-"},
                     "/usr/bin/ffmpeg", dir_);
    // Its progress report, twice a second, counts the frames read.
    EXPECT_TRUE(test::eventually(
        [&] {
          const std::string out = process_->out();
          for (size_t at = out.find("frame="); at != std::string::npos; at = out.find("frame=", at + 1))
            if (out.compare(at, 7, "frame=0") != 0) return true;
          return false;
        },
        seconds(30)))
        << process_->err();
  }
  ~Viewer() {
    process_.reset();
    std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_;
  std::optional<test::CoreProcess> process_;
};

struct CameraEntry {
  unsigned id;
  std::string url;
  std::string transport = "";  // the rtspcam element's default
};

inline std::string manyCameras(const std::vector<CameraEntry>& cameras, const std::string& transport = "tcp") {
  std::string xml = "<rtspcam transport=\"" + transport + "\">\n";
  for (const auto& c : cameras) {
    xml += "  <camera id=\"" + std::to_string(c.id) + "\" url=\"" + c.url + "\"";
    if (!c.transport.empty()) xml += " transport=\"" + c.transport + "\"";
    xml += "/>\n";
  }
  return xml + "</rtspcam>\n";
}

inline size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

inline std::vector<std::string> linesWith(const std::string& text, const std::string& what) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(what) != std::string::npos) lines.push_back(line);
  return lines;
}

inline std::string cameraPrefix(unsigned id) { return "camera " + std::to_string(id) + ": "; }
inline size_t lostLines(const std::string& out, unsigned id) {
  size_t n = 0;
  for (const auto& line : linesWith(out, " lost: ")) n += line.find(cameraPrefix(id)) != std::string::npos;
  return n;
}
inline size_t receivingLines(const std::string& out, unsigned id) {
  return occurrences(out, cameraPrefix(id) + "receiving ");
}

// The per-camera summary line's fields, by name: "frames 10 key 1 ...".
inline std::map<std::string, std::string> cameraSummary(const std::map<std::string, std::string>& summary,
                                                        unsigned id) {
  std::map<std::string, std::string> fields;
  const auto line = summary.find("camera " + std::to_string(id));
  if (line == summary.end()) return fields;
  std::istringstream in(line->second);
  for (std::string key, value; in >> key >> value;) fields[key] = value;
  return fields;
}

inline long long nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tl::core::media_test
