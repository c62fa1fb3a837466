// The main job end to end, through the real binary: the camera plug-in pulls
// several cameras from the RTSP test source (one of them through a fault
// proxy), the recorder files each camera into its own folder, and what was
// stored is read back with ffprobe and searched camera by camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "examples/media_rig.h"
#include "support/fault_proxy.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using namespace media_test;
using test::FaultProxy;
using Mode = FaultProxy::Mode;

// A segment of a camera's recording as stored, read back.
struct StoredSegment {
  std::string name;       // "<camera id>/seg-<start>.ts", as the summary names it
  long long start = 0;    // from the file name: the media time of its first frame
  Probe probe;            // ffprobe's reading
  long indexFrames = -1;  // the frame count of its index's "end" line; -1 without one
};

long indexEndFrames(const std::string& index) {
  std::istringstream lines(test::readWholeFile(index));
  for (std::string line; std::getline(lines, line);) {
    long long last = 0;
    long frames = 0;
    if (std::sscanf(line.c_str(), "end %lld %ld", &last, &frames) == 2) return frames;
  }
  return -1;
}

std::vector<StoredSegment> storedSegments(const MediaRig& rig, unsigned camera) {
  std::vector<StoredSegment> segments;
  for (const auto& file : rig.segments(camera)) {
    StoredSegment s;
    const std::string stem = fs::path(file).stem().string();  // seg-<start>
    s.name = std::to_string(camera) + "/" + fs::path(file).filename().string();
    s.start = std::stoll(stem.substr(4));
    s.probe = probe(file);
    s.indexFrames = indexEndFrames(fs::path(file).replace_extension(".idx").string());
    segments.push_back(std::move(s));
  }
  return segments;
}

// Each segment plays: ffprobe reads it without a complaint and decodes every
// packet it reads.
void expectPlayable(const std::vector<StoredSegment>& segments) {
  for (const auto& s : segments) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.probe.status, 0);
    EXPECT_EQ(s.probe.complaints, "");
    EXPECT_EQ(s.probe.codec, "h264");
    EXPECT_EQ(s.probe.frames, static_cast<long>(s.probe.pts.size()));
  }
}

// Every stored frame's media time, as a player of the files sees it: its
// segment's start plus its pts (90 kHz units counted from that start).
std::vector<long long> storedTimes(const std::vector<StoredSegment>& segments) {
  std::vector<long long> times;
  for (const auto& s : segments)
    for (long long pts : s.probe.pts) times.push_back(s.start + pts / 90);
  return times;
}

std::vector<long long> mediaTimes(const std::vector<Frame>& frames) {
  std::vector<long long> times;
  for (const auto& f : frames) times.push_back(f.media);
  return times;
}

// The frames a search of [from, to] must return, out of the frames the
// camera posted: from the key frame at or before `from` (the first key frame
// after it when there is none) through the last frame at or before `to`.
std::vector<long long> expectedResults(const std::vector<Frame>& posted, long long from, long long to) {
  long long first = -1;
  for (const auto& f : posted) {
    if (!f.key) continue;
    if (f.media <= from) {
      first = f.media;
    } else {
      if (first < 0) first = f.media;
      break;
    }
  }
  std::vector<long long> times;
  if (first < 0) return times;
  for (const auto& f : posted)
    if (f.media >= first && f.media <= to) times.push_back(f.media);
  return times;
}

// The "segment:" lines of the recorder's summary: frames by segment name.
std::map<std::string, long> summarySegments(const MediaRig& rig) {
  std::map<std::string, long> frames;
  std::istringstream lines(test::readWholeFile(rig.path("tsrecorder.summary")));
  for (std::string line; std::getline(lines, line);) {
    char name[160] = {};
    long count = 0, duration = 0;
    if (std::sscanf(line.c_str(), "segment: %159s frames %ld duration-ms %ld", name, &count, &duration) == 3)
      frames[name] = count;
  }
  return frames;
}

// The feeder's results of search `n`, by time, with their camera ids.
struct Found {
  std::vector<long long> times;
  std::vector<unsigned> cameras;
  bool ended = false;
};

Found feederResults(const MediaRig& rig, int n) {
  Found found;
  for (const auto& line : rig.journal("h264_feeder")) {
    int search = -1, key = 0;
    unsigned camera = 0;
    long long time = 0;
    if (std::sscanf(line.c_str(), "h264_feeder Result search=%d camera=%u time=%lld key=%d", &search, &camera, &time,
                    &key) == 4 &&
        search == n) {
      found.times.push_back(time);
      found.cameras.push_back(camera);
    }
    found.ended = found.ended || line == "h264_feeder End search=" + std::to_string(n);
  }
  return found;
}

long long feederBase(const MediaRig& rig) {
  long long base = 0;
  for (const auto& line : rig.journal("h264_feeder")) std::sscanf(line.c_str(), "h264_feeder Start base=%lld", &base);
  return base;
}

// Eight cameras on the test source's one stream, told apart by id and
// folder. What is asserted of each camera:
//  - every segment plays: ffprobe decodes each packet it reads, and its frame
//    count is the one the recorder's index and summary give the segment;
//  - the stored frames are exactly the frames the camera posted, at their
//    media times, in order: the probe plug-in's journal of that camera's
//    frames equals the segments' times read back, and the camera's and the
//    recorder's summary lines give the same count. Equal, not nearly: the
//    camera skips frames before a connection's first key frame and posts a
//    frame only once the next one begins, so the recorder has nothing to drop
//    at either end; and once the stop is asked for the core refuses new
//    frames (the camera counts them dropped, not posted) and delivers every
//    queued one before it closes a plug-in;
//  - a "VSRC" search of the camera, while it records, returns its frames from
//    the key frame at or before the asked window through the window's end,
//    every result carrying its id.
TEST(RecordingCameras, EightCamerasEachRecordedIntoItsOwnFolderAndSearchedByItsId) {
  RtspSource source;  // 25 fps, a key frame a second
  Viewer viewer(source.url());
  const std::vector<unsigned> ids = {1, 2, 3, 17, 64, 101, 65535, 4000000000u};
  std::vector<CameraEntry> cameras;
  for (unsigned id : ids) cameras.push_back({id, source.url()});
  // The feeder's searches, 9 s after the core opened: a window of 1.5 s a
  // camera, from 4 s after the opening on, staggered by 0.1 s.
  constexpr long long kFrom = 4000, kLength = 1500, kStagger = 100;
  std::string feeder = "wait=9000\n";
  for (size_t i = 0; i < ids.size(); ++i) {
    const long long from = kFrom + kStagger * static_cast<long long>(i);
    feeder += "search=new " + std::to_string(ids[i]) + " " + std::to_string(from) + " " +
              std::to_string(from + kLength) + "\n";
  }
  // The client, as a viewer would, searches camera 17's last 2 s after 8 s.
  const unsigned clientCamera = 17;
  MediaRig rig(source.url(), 2,
               "<client delay=\"8000\" window=\"2000\" searchTimeout=\"20000\" camera=\"" +
                   std::to_string(clientCamera) + "\"/>",
               {}, true, manyCameras(cameras), feeder);
  const auto searched = [&] {
    const auto journal = rig.journal("h264_feeder");
    return std::find(journal.begin(), journal.end(), "h264_feeder Done") != journal.end() &&
           fs::exists(rig.path("client.summary"));
  };
  ASSERT_TRUE(test::eventually(searched, seconds(40))) << rig.core().out();
  ASSERT_EQ(rig.stop(), 0) << rig.core().out();

  const auto posted = framesByCamera(rig.frames());
  const auto cameraSummaryFile = test::readSummary(rig.path("rtspcam.summary"));
  const auto recorderSummary = test::readSummary(rig.path("tsrecorder.summary"));
  const auto segmentLines = summarySegments(rig);
  EXPECT_EQ(recorderSummary.at("frames dropped"), "0");
  // A folder per camera, and nothing else.
  std::set<std::string> folders, expectedFolders;
  for (const auto& entry : fs::directory_iterator(rig.path("recordings")))
    folders.insert(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
  for (unsigned id : ids) expectedFolders.insert(std::to_string(id) + "/");
  EXPECT_EQ(folders, expectedFolders);
  size_t segmentsNamed = 0;
  const long long base = feederBase(rig);
  ASSERT_GT(base, 0);
  for (size_t i = 0; i < ids.size(); ++i) {
    const unsigned id = ids[i];
    SCOPED_TRACE("camera " + std::to_string(id));
    ASSERT_TRUE(posted.count(id));
    const auto& frames = posted.at(id);
    const auto segments = storedSegments(rig, id);
    ASSERT_GE(segments.size(), 3u) << "a segment each 2 s";
    expectPlayable(segments);
    for (const auto& s : segments) {
      SCOPED_TRACE(s.name);
      EXPECT_EQ(s.indexFrames, s.probe.frames);
      ASSERT_TRUE(segmentLines.count(s.name));
      EXPECT_EQ(segmentLines.at(s.name), s.probe.frames);
      ++segmentsNamed;
    }
    const auto stored = storedTimes(segments);
    EXPECT_EQ(stored, mediaTimes(frames)) << "the camera's frames, each once, none of another camera";
    EXPECT_EQ(cameraSummary(cameraSummaryFile, id).at("frames"), std::to_string(stored.size()));
    EXPECT_EQ(recorderSummary.at("camera " + std::to_string(id)),
              "frames " + std::to_string(stored.size()) + " segments " + std::to_string(segments.size()));

    // Its search.
    const long long from = base + kFrom + kStagger * static_cast<long long>(i), to = from + kLength;
    ASSERT_LT(frames.front().media, from) << "recording began before the window";
    const Found found = feederResults(rig, static_cast<int>(i));
    EXPECT_TRUE(found.ended);
    const auto expected = expectedResults(frames, from, to);
    ASSERT_FALSE(expected.empty());
    EXPECT_LE(expected.front(), from);
    EXPECT_EQ(found.times, expected);
    EXPECT_EQ(found.cameras, std::vector<unsigned>(found.times.size(), id));
  }
  EXPECT_EQ(recorderSummary.at("segments closed"), std::to_string(segmentsNamed));

  // The client's search of camera 17, in the client's own summary.
  const auto client = test::readSummary(rig.path("client.summary"));
  ASSERT_EQ(client.at("search complete"), "yes");
  EXPECT_EQ(client.at("result cameras"), std::to_string(clientCamera));
  long long from = 0, to = 0, first = 0;
  std::string kind;
  std::istringstream(client.at("search window")) >> from >> to;
  std::istringstream(client.at("first result")) >> first >> kind;
  const auto expected = expectedResults(posted.at(clientCamera), from, to);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(first, expected.front());
  EXPECT_EQ(kind, "key");
  EXPECT_EQ(client.at("frames found"), std::to_string(expected.size()));
}

// Three outages of one camera while three others record into 2 s segments:
// each healthy camera's recording, read back across its segment boundaries,
// has no step between frames of three frame intervals or more from before the
// first outage to after the last; the faulty camera's outages are logged
// once each with their reason, and its recording resumes after each one.
// Segments are only required to open here: as a client joins the test
// source's stream, a camera can be handed two pictures under one timestamp,
// which it posts as one frame and a player decodes as two; the eight-camera
// test holds the frame counts exact.
TEST(RecordingCameras, OneCameraStoppedFrozenAndRestartedWhileTheOthersRecordWithoutAGap) {
  constexpr int kRate = 10;
  constexpr long long kIntervalMs = 1000 / kRate;
  RtspSource source(0, {"-r", std::to_string(kRate), "-k", std::to_string(kRate), "-s", "320x240"});
  Viewer viewer(source.url());
  FaultProxy steady(source.port()), faulty(source.port());
  const unsigned faultyId = 43;
  const std::vector<unsigned> healthy = {41, 42, 44};
  const std::vector<CameraEntry> cameras = {
      {41, source.url()}, {42, steady.url()}, {faultyId, faulty.url()}, {44, source.url()}};
  MediaRig rig(source.url(), 2, "", {}, false, manyCameras(cameras));
  const auto out = [&] { return rig.core().out(); };
  for (const auto& c : cameras)
    ASSERT_TRUE(test::eventually([&] { return receivingLines(out(), c.id) == 1; }, seconds(30))) << out();
  std::this_thread::sleep_for(seconds(1));
  const long long faultsBegin = nowMs();

  const struct {
    const char* what;
    Mode fault;
    std::chrono::milliseconds held;  // after the outage was logged
    std::vector<std::string> reasons;  // what the lost line may say
  } faults[] = {
      // The proxy closes the connection; the kernel resets it instead when
      // something the camera sent is still unread.
      {"stopped: the server goes away for 1 s", Mode::down, seconds(1), {"End of file", "Connection reset by peer"}},
      {"frozen: the session stays open, nothing comes", Mode::freeze, {}, {"no frame for 2.0 s"}},
      {"restarted: the connection reset, the server back at once", Mode::reset, {}, {"Connection reset by peer"}},
  };
  std::vector<std::pair<long long, long long>> between;  // back after a fault, until the next one
  size_t round = 0;
  for (const auto& f : faults) {
    ++round;
    SCOPED_TRACE(f.what);
    if (!between.empty()) between.back().second = nowMs();
    faulty.set(f.fault);
    ASSERT_TRUE(test::eventually([&] { return lostLines(out(), faultyId) == round; }, seconds(15))) << out();
    std::this_thread::sleep_for(f.held);
    faulty.set(Mode::pass);
    ASSERT_TRUE(test::eventually([&] { return receivingLines(out(), faultyId) == round + 1; }, seconds(15)))
        << out();
    between.push_back({nowMs(), 0});
    std::this_thread::sleep_for(seconds(1));
  }
  between.back().second = nowMs();
  const long long faultsEnd = nowMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(rig.stop(), 0) << out();

  const std::string text = out();
  std::vector<std::string> lost;
  for (const auto& line : linesWith(text, " lost: "))
    if (line.find(cameraPrefix(faultyId)) != std::string::npos) lost.push_back(line);
  ASSERT_EQ(lost.size(), std::size(faults)) << "once per outage\n" << text;
  for (size_t i = 0; i < lost.size(); ++i) {
    const auto& reasons = faults[i].reasons;
    EXPECT_TRUE(std::any_of(reasons.begin(), reasons.end(), [&](const std::string& reason) {
      return lost[i].find(cameraPrefix(faultyId) + faulty.url() + " lost: " + reason + "; retrying") !=
             std::string::npos;
    })) << faults[i].what << "\n" << lost[i];
  }
  EXPECT_EQ(test::readSummary(rig.path("tsrecorder.summary")).at("frames dropped"), "0");

  for (unsigned id : healthy) {
    SCOPED_TRACE("camera " + std::to_string(id));
    EXPECT_EQ(lostLines(text, id), 0u) << text;
    const auto segments = storedSegments(rig, id);
    for (const auto& s : segments) EXPECT_EQ(s.probe.status, 0) << s.name;
    EXPECT_GE(std::count_if(segments.begin(), segments.end(),
                            [&](const StoredSegment& s) { return s.start > faultsBegin && s.start < faultsEnd; }),
              2)
        << "segment boundaries during the outages";
    std::vector<long long> times;
    for (long long t : storedTimes(segments))
      if (t >= faultsBegin - 1000) times.push_back(t);
    ASSERT_FALSE(times.empty());
    EXPECT_LT(times.front(), faultsBegin);
    EXPECT_GT(times.back(), faultsEnd);
    EXPECT_LT(largestGap(times), 3 * kIntervalMs);
  }

  // The faulty camera's segments open, and it recorded again after each outage.
  const auto segments = storedSegments(rig, faultyId);
  for (const auto& s : segments) EXPECT_EQ(s.probe.status, 0) << s.name;
  const auto times = storedTimes(segments);
  for (size_t i = 0; i < between.size(); ++i) {
    const auto [back, next] = between[i];
    EXPECT_TRUE(std::any_of(times.begin(), times.end(), [&](long long t) { return t >= back && t <= next; }))
        << "after " << faults[i].what;
  }
}

}  // namespace
}  // namespace tl::core
