// The recorder with many cameras, through the real binary: a feeder plug-in
// of the tests posts live H.264 (cut from a short file ffmpeg makes here) as
// several cameras with chosen media times, and searches the recordings; what
// was stored is read back with ffprobe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "examples/media_rig.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using namespace media_test;

constexpr long long kInterval = 40;  // media time between a camera's frames

// The core's resident memory in KiB (VmRSS), or -1.
long residentKiB(pid_t pid) {
  std::istringstream status(test::readWholeFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct CameraPlan {
  unsigned id;
  long frames;
  long long offset;  // ms after the round's time
};

struct Result {
  unsigned camera;
  long long time;
  int key;
};

// A device folder with LogPI, tsrecorder, the feeder and optionally the
// client; the core can be run in it more than once.
class FeederRig {
 public:
  explicit FeederRig(int segmentSeconds = 1) {
    fs::copy_file(LOGPI_PLUGIN, layout_.dir() + "/plugins/LogPI.so");
    fs::copy_file(std::string(EXAMPLE_PLUGIN_DIR) + "/tsrecorder.so", layout_.dir() + "/plugins/tsrecorder.so");
    fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/h264_feeder.so", layout_.dir() + "/plugins/h264_feeder.so");
    write("tsrecorder.xml", "<tsrecorder folder=\"recordings\" segmentSeconds=\"" + std::to_string(segmentSeconds) +
                                "\" maxQueued=\"2048\"/>");
  }

  // Runs the core until the feeder has posted its frames and ended its
  // searches (and the client wrote its summary), then stops it.
  void run(const std::vector<CameraPlan>& cameras, const std::string& more, const std::string& client = "") {
    std::string settings = "input=" + annexBInput() + "\ninterval=" + std::to_string(kInterval) + "\npace=2\n" + more;
    for (const auto& c : cameras)
      settings += "camera=" + std::to_string(c.id) + " " + std::to_string(c.frames) + " " +
                  std::to_string(c.offset) + "\n";
    write("h264_feeder.cfg", settings);
    fs::remove(path("journal.txt"));
    fs::remove(path("client.summary"));
    fs::remove(path("plugins/client.so"));
    if (!client.empty()) {
      fs::copy_file(std::string(EXAMPLE_PLUGIN_DIR) + "/client.so", path("plugins/client.so"));
      write("client.xml", client);
    }
    test::DaemonSocket daemon;
    test::CoreProcess core({"3"}, layout_.binary(), layout_.dir(), daemon.coreEnd());
    const auto done = [&] {
      return !journal("Done").empty() && (client.empty() || fs::exists(path("client.summary")));
    };
    ASSERT_TRUE(test::eventually(done, seconds(60))) << core.out();
    residentKiB_ = residentKiB(core.pid());
    daemon.send(test::ipcPacket(0, 8, ""));
    ASSERT_EQ(core.wait(seconds(30)), 0) << core.out();
    out_ = core.out();
  }

  // The feeder's journal lines that begin with `what`, less its stem.
  std::vector<std::string> journal(const std::string& what) const { return feederJournal(layout_, what); }
  long long base() const {
    long long base = 0;
    const auto lines = journal("Start");
    EXPECT_EQ(lines.size(), 1u);
    if (!lines.empty()) std::sscanf(lines[0].c_str(), "Start base=%lld", &base);
    return base;
  }
  // The results of search `n`, and whether its end marker came.
  std::vector<Result> results(int n, bool& ended) const {
    std::vector<Result> list;
    for (const auto& line : journal("Result")) {
      int search = -1;
      Result r{};
      if (std::sscanf(line.c_str(), "Result search=%d camera=%u time=%lld key=%d", &search, &r.camera, &r.time,
                      &r.key) == 4 &&
          search == n)
        list.push_back(r);
    }
    ended = false;
    for (const auto& line : journal("End"))
      ended = ended || line == "End search=" + std::to_string(n);
    return list;
  }

  std::string path(const std::string& name) const { return layout_.dir() + "/" + name; }
  void write(const std::string& name, const std::string& text) { test::writeWholeFile(path(name), text); }
  const std::string& out() const { return out_; }
  // The core's resident memory once the feeder was done, in KiB.
  long residentKiBWhenDone() const { return residentKiB_; }

  // The .ts files directly in `dir` (relative to the working directory), oldest first.
  std::vector<std::string> segments(const std::string& dir) const { return segmentFiles(path(dir)); }
  // The summary's lines that begin with `prefix`.
  std::vector<std::string> summaryLines(const std::string& prefix) const {
    std::vector<std::string> lines;
    std::istringstream text(test::readWholeFile(path("tsrecorder.summary")));
    for (std::string line; std::getline(text, line);)
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
  }

 private:
  test::DeviceLayout layout_;
  std::string out_;
  long residentKiB_ = -1;
};

// What a search of `camera`'s frames for [from, to] returns: from its key
// frame at or before `from` (key frames start segments, so that one is in
// the segment holding `from`) through its last frame at or before `to`.
std::vector<long long> expectedTimes(const CameraPlan& camera, long long base, long long from, long long to) {
  long long first = -1;
  for (long i = 0; i < camera.frames; i += kKeyInterval) {
    const long long t = base + camera.offset + i * kInterval;
    if (t <= from || first < 0) first = t;
    if (t > from) break;
  }
  std::vector<long long> times;
  for (long i = 0; i < camera.frames; ++i) {
    const long long t = base + camera.offset + i * kInterval;
    if (t >= first && t <= to) times.push_back(t);
  }
  return times;
}

std::vector<long long> timesOf(const std::vector<Result>& results) {
  std::vector<long long> times;
  for (const auto& r : results) times.push_back(r.time);
  return times;
}

TEST(TsrecorderCameras, EightCamerasAtOnceEachIntoItsOwnFolder) {
  // Different frame counts, so a frame filed under another camera shows.
  const std::vector<CameraPlan> cameras = {{3, 60, 0},  {17, 67, 1},   {101, 74, 2}, {5, 81, 3},
                                           {8, 88, 4}, {4000000000u, 95, 5}, {21, 102, 6}, {64, 109, 7}};
  FeederRig rig;
  rig.run(cameras, "start=-10000\n");
  for (const auto& line : rig.journal("Posted")) EXPECT_NE(line.find(" refused=0"), std::string::npos) << line;

  EXPECT_TRUE(rig.segments("recordings").empty()) << "nothing directly in the folder";
  std::set<std::string> onDisk;
  long total = 0;
  for (const auto& camera : cameras) {
    const std::string dir = "recordings/" + std::to_string(camera.id);
    SCOPED_TRACE(dir);
    struct stat status {};
    ASSERT_EQ(stat(rig.path(dir).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    const auto files = rig.segments(dir);
    EXPECT_GE(files.size(), 2u) << "a segment a second";
    long frames = 0;
    for (const auto& file : files) {
      SCOPED_TRACE(file);
      const Probe p = probe(file);
      EXPECT_EQ(p.status, 0);
      EXPECT_EQ(p.complaints, "");
      EXPECT_EQ(p.codec, "h264");
      EXPECT_EQ(p.frames, static_cast<long>(p.pts.size()));
      EXPECT_LE(largestGap(p.pts), kInterval * 90 + 90) << "no frame missing, none of another camera";
      frames += p.frames;
      onDisk.insert(std::to_string(camera.id) + "/" + fs::path(file).filename().string());
    }
    EXPECT_EQ(frames, camera.frames) << "every frame of the camera, no other";
    total += frames;
    const std::string line = "camera " + std::to_string(camera.id) + ": frames " + std::to_string(camera.frames) +
                             " segments " + std::to_string(files.size());
    EXPECT_EQ(rig.summaryLines("camera " + std::to_string(camera.id) + ":"), std::vector<std::string>{line});
  }
  const auto summary = test::readSummary(rig.path("tsrecorder.summary"));
  EXPECT_EQ(summary.at("frames recorded"), std::to_string(total));
  EXPECT_EQ(summary.at("frames dropped"), "0");
  EXPECT_EQ(summary.at("segments closed"), std::to_string(onDisk.size()));
  // The segment lines name every file written, with its camera folder.
  std::set<std::string> named;
  for (const auto& line : rig.summaryLines("segment: ")) {
    char name[128] = {};
    long frames = 0, duration = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "segment: %127s frames %ld duration-ms %ld", name, &frames, &duration), 3)
        << line;
    named.insert(name);
  }
  EXPECT_EQ(named, onDisk);
}

TEST(TsrecorderCameras, ACameraBeyondTheSixtyFourthIsNotRecorded) {
  std::vector<CameraPlan> cameras;
  for (unsigned id = 1000; id < 1065; ++id) cameras.push_back({id, 26, 0});
  FeederRig rig;
  rig.run(cameras, "start=-10000\n");
  for (size_t i = 0; i < cameras.size(); ++i) {
    const std::string id = std::to_string(cameras[i].id);
    SCOPED_TRACE(id);
    const bool recorded = i < 64;  // the 65th camera's frames reach the recorder last
    EXPECT_EQ(!rig.segments("recordings/" + id).empty(), recorded);
    EXPECT_EQ(rig.summaryLines("camera " + id + ":").size(), recorded ? 1u : 0u);
  }
  const auto summary = test::readSummary(rig.path("tsrecorder.summary"));
  EXPECT_EQ(summary.at("frames recorded"), std::to_string(64 * 26));
  EXPECT_EQ(summary.at("frames dropped"), "26");
  const std::string line = "camera 1064 is not recorded: 64 cameras already are";
  const std::string out = rig.out();
  const auto at = out.find(line);
  EXPECT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(line, at + 1), std::string::npos) << "logged once";
}

// One run, its searches side by side: each names its camera (or, in the old
// form, means the camera recorded first this run), and a camera that is not
// stored, or a request of no known form, gets the end marker alone.
TEST(TsrecorderCameras, ASearchReturnsTheFramesOfItsCameraOnly) {
  // Camera 12 posts first in every round, and is not the lowest id. The
  // offsets set the cameras' frames 1 ms apart, so a time names its camera.
  const std::vector<CameraPlan> cameras = {{12, 100, 0}, {5, 100, 1}, {9, 100, 2}};
  struct Case {
    const char* form;
    unsigned camera;  // asked for
    long long from, to;
    std::optional<size_t> expected;  // index into cameras; none: the end marker alone
  };
  const std::vector<Case> cases = {
      {"new", 5, 1500, 2500, 1},      // from the key frame before the window, in a later segment
      {"new", 9, 1500, 2500, 2},      //
      {"new", 12, 0, 400, 0},         // the first frames
      {"new", 5, 3900, 9000, 1},      // to the last frame
      {"old", 0, 1500, 2500, 0},      // the camera recorded first
      {"new", 77, 0, 9000, {}},       // no such camera
      {"reserved", 5, 0, 9000, {}},   // the reserved word set
      {"new", 5, 2500, 1500, {}},     // an empty window
  };
  std::string searches;
  for (const auto& c : cases)
    searches += "search=" + std::string(c.form) + " " + std::to_string(c.camera) + " " + std::to_string(c.from) +
                " " + std::to_string(c.to) + "\n";
  FeederRig rig;
  rig.run(cameras, "start=-10000\n" + searches);
  const long long base = rig.base();
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(std::string(c.form) + " camera " + std::to_string(c.camera) + " [" + std::to_string(c.from) + ", " +
                 std::to_string(c.to) + "]");
    bool ended = false;
    const auto results = rig.results(static_cast<int>(n), ended);
    EXPECT_TRUE(ended) << rig.out();
    if (!c.expected) {
      EXPECT_TRUE(results.empty());
      continue;
    }
    const CameraPlan& camera = cameras[*c.expected];
    EXPECT_EQ(timesOf(results), expectedTimes(camera, base, base + c.from, base + c.to));
    for (const auto& r : results) EXPECT_EQ(r.camera, camera.id);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.front().key, 1);
  }
}

// Segments of the earlier layout, directly in the folder, stay where they are
// and are searched as the camera their index names; a "VSRQ" request in a run
// that has recorded nothing means the lowest camera id stored.
TEST(TsrecorderCameras, SegmentsStoredDirectlyInTheFolderStaySearchable) {
  const std::vector<CameraPlan> cameras = {{6, 100, 0}, {4, 100, 1}};
  FeederRig rig;
  rig.run(cameras, "start=-10000\n");
  const long long base = rig.base();
  // Camera 6's recording as the one-camera recorder left it.
  for (const auto& entry : fs::directory_iterator(rig.path("recordings/6")))
    fs::rename(entry.path(), rig.path("recordings/" + entry.path().filename().string()));
  fs::remove(rig.path("recordings/6"));
  const auto flat = rig.segments("recordings");
  ASSERT_GE(flat.size(), 2u);
  std::map<std::string, std::string> before;
  for (const auto& file : flat) before[file] = test::readWholeFile(file);

  rig.run({}, "base=" + std::to_string(base) +
                  "\nsearch=new 6 1500 2500\nsearch=old 0 1500 2500\nsearch=new 4 0 400\n");
  const std::vector<std::pair<int, CameraPlan>> expected = {{0, cameras[0]}, {1, cameras[1]}, {2, cameras[1]}};
  const std::vector<std::pair<long long, long long>> windows = {{1500, 2500}, {1500, 2500}, {0, 400}};
  for (size_t n = 0; n < expected.size(); ++n) {
    SCOPED_TRACE("search " + std::to_string(n));
    bool ended = false;
    const auto results = rig.results(expected[n].first, ended);
    EXPECT_TRUE(ended);
    const CameraPlan& camera = expected[n].second;
    EXPECT_EQ(timesOf(results), expectedTimes(camera, base, base + windows[n].first, base + windows[n].second));
    for (const auto& r : results) EXPECT_EQ(r.camera, camera.id);
  }
  // Nothing stored was moved or rewritten.
  EXPECT_FALSE(fs::exists(rig.path("recordings/6")));
  for (const auto& [file, bytes] : before) EXPECT_EQ(test::readWholeFile(file), bytes) << file;
}

// The client's searches: with camera="<id>" that camera's frames, without it
// the recorder's default camera (the one recorded first this run).
TEST(TsrecorderCameras, TheClientSearchesTheCameraItNames) {
  const std::vector<CameraPlan> cameras = {{12, 100, 0}, {5, 100, 1}};
  struct Case {
    const char* setting;
    const char* resultCameras;
    long long offset;  // of the camera the results come from
  };
  const std::vector<Case> cases = {{"", "12", 0}, {" camera=\"5\"", "5", 1}, {" camera=\"77\"", "none", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    FeederRig rig;
    // Frames from 6 s to 2 s before the start; the client searches the 4 s
    // before a second after it.
    rig.run(cameras, "start=-6000\n",
            "<client delay=\"1000\" window=\"4000\" searchTimeout=\"20000\" cancelAfter=\"3\"" + std::string(c.setting) +
                "/>");
    const auto client = test::readSummary(rig.path("client.summary"));
    EXPECT_EQ(client.at("search complete"), "yes");
    EXPECT_EQ(client.at("result cameras"), c.resultCameras);
    if (c.offset < 0) {
      EXPECT_EQ(client.at("frames found"), "0");
      EXPECT_EQ(client.at("first result"), "none");
      continue;
    }
    EXPECT_GT(std::stol(client.at("frames found")), 0);
    long long first = 0;
    std::string kind;
    std::istringstream(client.at("first result")) >> first >> kind;
    EXPECT_EQ(kind, "key");
    EXPECT_EQ((first - rig.base()) % kInterval, c.offset) << "a frame of that camera";
  }
}

// Recording costs the core a small catalog entry per segment, not memory
// that every segment's muxer leaves behind: a run of 300 segments more than
// another grows the resident set by little. A frame a second, each a key
// frame, makes a segment of each; the search of the last frame ends once the
// writer has written every frame, and few frames wait (maxQueued) whose
// blocks would weigh in.
TEST(TsrecorderCameras, ResidentMemoryDoesNotGrowWithEverySegment) {
  std::map<long, std::pair<long, long>> measured;  // frames posted: segments closed, resident KiB
  for (const long frames : {30L, 330L}) {
    SCOPED_TRACE(std::to_string(frames) + " frames");
    FeederRig rig;
    rig.write("tsrecorder.xml", "<tsrecorder folder=\"recordings\" segmentSeconds=\"1\" maxQueued=\"8\"/>");
    const std::string last = std::to_string((frames - 1) * 1000);
    rig.run({{1, frames, 0}}, "input=" + noiseKeyFrames() + "\ninterval=1000\npace=5\nstart=-400000\nsearch=new 1 " +
                                  last + " " + last + "\n");
    const auto summary = test::readSummary(rig.path("tsrecorder.summary"));
    measured[frames] = {std::stol(summary.at("segments closed")), rig.residentKiBWhenDone()};
    ASSERT_GT(measured[frames].second, 0);
  }
  const auto [fewSegments, fewKiB] = measured[30];
  const auto [manySegments, manyKiB] = measured[330];
  ASSERT_GE(manySegments - fewSegments, 200) << "frames dropped: more than a few";
  const long perSegment = (manyKiB - fewKiB) * 1024 / (manySegments - fewSegments);
  EXPECT_LT(perSegment, 8 * 1024) << "bytes of resident memory per segment; " << fewKiB << " KiB after " << fewSegments
                                  << " segments, " << manyKiB << " KiB after " << manySegments;
}

}  // namespace
}  // namespace tl::core
