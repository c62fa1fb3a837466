// The recorder through the real binary across runs: what a crash, a damaged
// file or many searches at once leave it with. A feeder plug-in of the tests
// posts live H.264 as cameras with chosen media times and searches the
// recordings; the power cuts record the RTSP test source through rtspcam.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "examples/media_rig.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace media_test;

constexpr long long kInterval = 40;  // media time between the feeder's frames

struct Result {
  long long time;
  int key;
};

// A device folder with LogPI and tsrecorder, and the feeder or rtspcam as a
// run asks; the core is run in it again and again, on the same recordings.
class Rig {
 public:
  explicit Rig(const std::string& recorderSettings) {
    fs::copy_file(LOGPI_PLUGIN, path("plugins/LogPI.so"));
    fs::copy_file(std::string(EXAMPLE_PLUGIN_DIR) + "/tsrecorder.so", path("plugins/tsrecorder.so"));
    write("tsrecorder.xml", "<tsrecorder folder=\"recordings\" maxQueued=\"2048\" " + recorderSettings + "/>");
  }
  ~Rig() {
    if (core_) kill();
  }

  // Starts the core with the feeder (settings `feeder`, none when empty) and
  // rtspcam (recording `url`, none when empty).
  void start(const std::string& feeder, const std::string& url = "") {
    fs::remove(path("journal.txt"));
    place("h264_feeder", TEST_PLUGIN_DIR, !feeder.empty());
    place("rtspcam", EXAMPLE_PLUGIN_DIR, !url.empty());
    if (!feeder.empty())
      write("h264_feeder.cfg", "input=" + annexBInput() + "\ninterval=" + std::to_string(kInterval) + "\n" + feeder);
    if (!url.empty()) write("rtspcam.xml", "<rtspcam url=\"" + url + "\" cameraId=\"7\" transport=\"tcp\"/>");
    daemon_.emplace();
    core_.emplace(std::vector<std::string>{"3"}, layout_.binary(), layout_.dir(), daemon_->coreEnd());
  }
  // The stop packet, and a clean exit.
  void stop() {
    daemon_->send(test::ipcPacket(0, 8, ""));
    EXPECT_EQ(core_->wait(seconds(30)), 0) << core_->out();
    out_ = core_->out();
    core_.reset();
  }
  // A power cut, as the core sees it.
  void kill() {
    ::kill(core_->pid(), SIGKILL);
    core_->wait(seconds(30));
    out_ = core_->out();
    core_.reset();
  }
  // Runs the feeder until it is done, then stops.
  void run(const std::string& feeder) {
    start(feeder);
    ASSERT_TRUE(test::eventually([&] { return !journal("Done").empty(); }, seconds(60))) << core_->out();
    stop();
  }

  // The core's console: of the running core, else of the last run.
  std::string out() const { return core_ ? core_->out() : out_; }
  std::vector<std::string> journal(const std::string& what) const { return feederJournal(layout_, what); }
  long long base() const {
    long long base = 0;
    const auto lines = journal("Start");
    if (!lines.empty()) std::sscanf(lines[0].c_str(), "Start base=%lld", &base);
    return base;
  }
  // The results of search `n`, and whether its end marker came.
  std::vector<Result> results(int n, bool& ended) const {
    std::vector<Result> list;
    for (const auto& line : journal("Result")) {
      int search = -1;
      unsigned camera = 0;
      Result r{};
      if (std::sscanf(line.c_str(), "Result search=%d camera=%u time=%lld key=%d", &search, &camera, &r.time,
                      &r.key) == 4 &&
          search == n)
        list.push_back(r);
    }
    ended = false;
    for (const auto& line : journal("End")) ended = ended || line == "End search=" + std::to_string(n);
    return list;
  }
  // The .ts files of a camera, oldest first.
  std::vector<std::string> segments(unsigned camera) const {
    return segmentFiles(path("recordings/" + std::to_string(camera)));
  }
  std::string segment(unsigned camera, long long start) const {
    return path("recordings/" + std::to_string(camera) + "/seg-" + std::to_string(start) + ".ts");
  }
  std::string path(const std::string& name) const { return layout_.dir() + "/" + name; }
  void write(const std::string& name, const std::string& text) { test::writeWholeFile(path(name), text); }
  pid_t pid() const { return core_->pid(); }

 private:
  void place(const std::string& name, const std::string& from, bool wanted) {
    const std::string to = path("plugins/" + name + ".so");
    if (wanted && !fs::exists(to)) fs::copy_file(from + "/" + name + ".so", to);
    if (!wanted) fs::remove(to);
  }

  test::DeviceLayout layout_;
  std::optional<test::DaemonSocket> daemon_;
  std::optional<test::CoreProcess> core_;
  std::string out_;
};

std::string searchLine(unsigned camera, long long from, long long to) {
  return "search=new " + std::to_string(camera) + " " + std::to_string(from) + " " + std::to_string(to) + "\n";
}

// The feeder's frame times of a camera of `frames` frames, within [from, to]
// (relative to its base).
std::vector<long long> framesWithin(long frames, long long from, long long to) {
  std::vector<long long> times;
  for (long i = 0; i < frames; ++i)
    if (i * kInterval >= from && i * kInterval <= to) times.push_back(i * kInterval);
  return times;
}

std::vector<long long> relativeTimes(const std::vector<Result>& results, long long base) {
  std::vector<long long> times;
  for (const auto& r : results) times.push_back(r.time - base);
  return times;
}

// Start-up reads what earlier runs stored on a thread of its own: here its
// reading is held up at an index of camera 5 (a FIFO the test writes when it
// chooses; camera 5's catalog file is removed, so the index is read). Recording starts meanwhile, a search of camera 5 waits, and once
// the index is there it gets every stored frame. Camera 9's folder is read
// after that, while its new segment is being written: the reader leaves that
// one to the writer, whose index stays whole.
TEST(TsrecorderRecovery, RecordingStartsWhileTheStoredSegmentsAreStillBeingRead) {
  Rig rig("segmentSeconds=\"4\"");
  rig.run("start=-60000\npace=2\ncamera=5 100 0\ncamera=9 100 1\n");
  const long long base = rig.base();
  const std::string index = rig.path("recordings/5/seg-" + std::to_string(base) + ".idx");
  const std::string text = test::readWholeFile(index);
  ASSERT_NE(text.find("end "), std::string::npos);
  fs::remove(index);
  ASSERT_EQ(mkfifo(index.c_str(), 0600), 0);
  ASSERT_TRUE(fs::remove(rig.path("recordings/5/catalog")));
  const size_t stored9 = rig.segments(9).size();

  // Camera 9 records again, 10 s later, for about 2 s; then the search.
  rig.start("base=" + std::to_string(base) + "\npace=10\ncamera=9 200 10000\n" + searchLine(5, 0, 3000));
  const bool recording = test::eventually([&] { return rig.segments(9).size() > stored9; }, seconds(20));
  const bool searchEnded = !rig.journal("End").empty();
  const std::string before = rig.out();
  // Lets the reader on: the index as it was.
  int fd = -1;
  test::eventually([&] { return (fd = open(index.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, seconds(20));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  EXPECT_TRUE(recording) << "recording waited for the stored segments to be read";
  EXPECT_FALSE(searchEnded) << "the search ended before its camera's segments were read";
  EXPECT_EQ(before.find("recordings read:"), std::string::npos) << before;

  ASSERT_TRUE(test::eventually([&] { return !rig.journal("Done").empty(); }, seconds(30))) << rig.out();
  rig.stop();
  bool ended = false;
  EXPECT_EQ(relativeTimes(rig.results(0, ended), base), framesWithin(100, 0, 3000));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(std::regex_search(rig.out(), std::regex("recordings read: 2 segments in [0-9]+ ms"))) << rig.out();
  EXPECT_EQ(rig.out().find("was left open"), std::string::npos) << rig.out();
  // Each segment written this run has the index the writer gave it: its "end" line counts its frames.
  std::istringstream summary(test::readWholeFile(rig.path("tsrecorder.summary")));
  size_t written = 0;
  for (std::string line; std::getline(summary, line);) {
    char name[64] = {};
    long frames = 0;
    if (std::sscanf(line.c_str(), "segment: 9/%63s frames %ld", name, &frames) != 2) continue;
    ++written;
    const std::string ts = rig.path("recordings/9/") + name;
    const std::string idx = test::readWholeFile(ts.substr(0, ts.size() - 3) + ".idx");
    EXPECT_TRUE(std::regex_search(idx, std::regex("\nend [0-9]+ " + std::to_string(frames) + "\n"))) << name << "\n"
                                                                                                        << idx;
  }
  EXPECT_GE(written, 1u);
  // Camera 9 recorded before its folder was read: the gap since its last
  // run is journaled all the same, once its last stored frame is known.
  const std::string gaps = fs::exists(rig.path("recordings/9/gaps.log"))
                               ? test::readWholeFile(rig.path("recordings/9/gaps.log"))
                               : std::string();
  EXPECT_TRUE(std::regex_search(gaps, std::regex("gap [0-9]+ " + std::to_string(base + 10000) + " core not running\n")))
      << gaps;
}

// During a camera's outage its segment stays open with the frames from
// before; a search of a window after them returns nothing from before the
// window, and a window that begins among them starts at their key frame.
TEST(TsrecorderRecovery, ASearchDuringAnOutageReturnsOnlyFramesOfItsWindow) {
  struct Case {
    long long from, to;
    std::vector<long long> expected;
  };
  // 50 frames, 0..1960 ms, key frames at 0 and 1000; then nothing for 28 s.
  const std::vector<Case> cases = {
      {10000, 12000, {}},                              // within the outage
      {26000, 28000, {}},                              // its end, up to now
      {1500, 12000, framesWithin(50, 1000, 1960)},     // from the last frames' key frame
      {0, 400, framesWithin(50, 0, 400)},              //
  };
  std::string searches;
  for (const auto& c : cases) searches += searchLine(3, c.from, c.to);
  Rig rig("segmentSeconds=\"10\"");
  rig.run("start=-28000\npace=2\ncamera=3 50 0\n" + searches);
  for (size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE("[" + std::to_string(cases[n].from) + ", " + std::to_string(cases[n].to) + "]");
    bool ended = false;
    EXPECT_EQ(relativeTimes(rig.results(static_cast<int>(n), ended), rig.base()), cases[n].expected);
    EXPECT_TRUE(ended);
  }
}

// Whatever befell a segment file, everything intact stays searchable, and
// what is damaged is logged once. 20 s of one camera in 4-s segments, then
// between two runs (the catalog file removed, so every index is read):
//   5 s    a file that is not MPEG-TS, named as a segment, no index
//   13 s   the same with an index that says it ends at 13.9 s
//   8 s    the index names a key frame (10 s) beyond the end of the file
//   12 s   left open (no "end" line) with half a TS packet after its last frame
//   16 s   left open, cut off in the middle of a frame
TEST(TsrecorderRecovery, DamagedSegmentsAreLoggedAndPassedByAndOpenOnesRecovered) {
  Rig rig("segmentSeconds=\"4\"");
  rig.run("start=-60000\npace=2\ncamera=4 500 0\n");
  const long long base = rig.base();
  const auto at = [&](long long ms) { return rig.segment(4, base + ms); };
  const auto indexOf = [](const std::string& ts) { return ts.substr(0, ts.size() - 3) + ".idx"; };
  const auto label = [&](long long ms) { return "segment 4/seg-" + std::to_string(base + ms) + ".ts "; };
  for (const long long start : {0, 4000, 8000, 12000, 16000}) ASSERT_TRUE(fs::exists(at(start))) << start;
  ASSERT_TRUE(fs::remove(rig.path("recordings/4/catalog")));

  std::string junk;
  for (int i = 0; i < 200; ++i) junk += "this is not a transport stream\n";
  test::writeWholeFile(at(5000), junk);
  test::writeWholeFile(at(13000), junk);
  test::writeWholeFile(indexOf(at(13000)),
                       "video 320 240 25000 4\nend " + std::to_string(base + 13900) + " 23\n");
  {  // The 10-s key frame's offset beyond the file; the 11-s one then out of order.
    std::string text = test::readWholeFile(indexOf(at(8000)));
    const std::string key = "\n" + std::to_string(base + 10000) + " ";
    const auto where = text.find(key);
    ASSERT_NE(where, std::string::npos) << text;
    text.replace(where + key.size(), text.find('\n', where + 1) - where - key.size(), "999999999");
    test::writeWholeFile(indexOf(at(8000)), text);
  }
  const auto withoutEnd = [&](const std::string& ts) {
    std::string text = test::readWholeFile(indexOf(ts));
    text.erase(text.find("end "));
    test::writeWholeFile(indexOf(ts), text);
  };
  const std::string whole12 = test::readWholeFile(at(12000));
  withoutEnd(at(12000));
  test::writeWholeFile(at(12000), whole12 + std::string(1, '\x47') + std::string(99, '\0'));
  withoutEnd(at(16000));
  const uintmax_t cutAt = fs::file_size(at(16000)) / 2 / 188 * 188 + 100;
  fs::resize_file(at(16000), cutAt);

  struct Case {
    long long from, to;
    long long firstKey;  // the first result: the key frame at or before `from` that the files give
  };
  const std::vector<Case> cases = {
      {5500, 6500, 5000},     // hidden by the file at 5 s
      {13500, 14500, 13000},  // hidden by the file at 13 s
      {13200, 13300, 13000},  // again: logged once
      {10500, 11500, 9000},   // the 10-s key frame is not in the file
      {12000, 15960, 12000},  // its 100 bytes are gone, every frame is there
  };
  std::string searches;
  for (const auto& c : cases) searches += searchLine(4, c.from, c.to);
  searches += searchLine(4, 16000, 20000);
  rig.run("base=" + std::to_string(base) + "\n" + searches);
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE("[" + std::to_string(c.from) + ", " + std::to_string(c.to) + "]");
    bool ended = false;
    const auto results = rig.results(static_cast<int>(n), ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(relativeTimes(results, base), framesWithin(500, c.firstKey, c.to));
    if (!results.empty()) {
      EXPECT_EQ(results.front().key, 1);
    }
  }
  // The segment cut off mid-frame: from its start, without a gap, to its last whole frame.
  bool ended = false;
  const auto tail = relativeTimes(rig.results(static_cast<int>(cases.size()), ended), base);
  EXPECT_TRUE(ended);
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail, framesWithin(500, 16000, tail.back()));

  const std::string out = rig.out();
  const std::vector<std::string> logged = {
      label(5000) + "is damaged: not MPEG-TS; skipped",
      label(13000) + "is damaged: not readable as MPEG-TS; skipped",
      label(8000) + "is damaged: its index names a key frame beyond the end of the file; searched from its key "
                    "frames within the file",
      label(12000) + "was left open: 100 bytes of an unfinished frame cut, index rebuilt",
      label(16000) + "was left open: ",
  };
  for (const auto& line : logged) EXPECT_EQ(occurrences(out, line), 1u) << line << "\n" << out;
  EXPECT_TRUE(test::readWholeFile(at(12000)) == whole12) << "cut back to its last whole frame, to the byte";
  EXPECT_LT(fs::file_size(at(16000)), cutAt);
  EXPECT_EQ(fs::file_size(at(16000)) % 188, 0u);
  for (const long long start : {0, 4000, 8000, 12000, 16000}) {
    SCOPED_TRACE(start);
    const Probe p = probe(at(start));
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.complaints, "");
    EXPECT_EQ(p.frames, static_cast<long>(p.pts.size()));
    EXPECT_NE(test::readWholeFile(indexOf(at(start))).find("\nend "), std::string::npos) << "the index is whole";
  }
  EXPECT_TRUE(fs::exists(at(5000))) << "a file that is not ours is left where it is";
}

// At "Close" each camera's folder gets a catalog file, which the next start
// reads instead of the indexes of the segments it lists; the segment files
// stay the truth. 20 s of one camera in 4-s segments, then the next start
// after each change below, and a search of all of it.
TEST(TsrecorderRecovery, TheCatalogFileStandsForTheIndexesWhileItAgreesWithTheFiles) {
  Rig rig("segmentSeconds=\"4\"");
  rig.run("start=-60000\npace=2\ncamera=4 500 0\n");
  const long long base = rig.base();
  const std::string folder = rig.path("recordings/4");
  ASSERT_TRUE(fs::exists(folder + "/catalog"));
  const std::string kept = rig.path("kept");
  fs::copy(folder, kept);
  const auto removeIndexes = [&] {
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().extension() == ".idx") fs::remove(entry.path());
  };
  const std::string at12 = rig.segment(4, base + 12000);
  struct Case {
    const char* change;
    std::function<void()> apply;
    long long goneFrom, goneTo;  // frames no longer stored
    size_t recovered;            // segments read as left open: from their files, not the catalog
  };
  const std::vector<Case> cases = {
      {"none", [] {}, 0, 0, 0},
      {"every index removed", removeIndexes, 0, 0, 0},
      {"the catalog torn, every index removed",
       [&] {
         fs::resize_file(folder + "/catalog", fs::file_size(folder + "/catalog") / 2);
         removeIndexes();
       },
       0, 0, 5},
      {"a segment it lists removed",
       [&] {
         fs::remove(rig.segment(4, base + 8000));
         fs::remove(folder + "/seg-" + std::to_string(base + 8000) + ".idx");
       },
       8000, 12000, 0},
      {"a segment it lists grown by half a TS packet, its index without the end line",
       [&] {
         test::writeWholeFile(at12, test::readWholeFile(at12) + std::string(1, '\x47') + std::string(99, '\0'));
         const std::string index = at12.substr(0, at12.size() - 3) + ".idx";
         std::string text = test::readWholeFile(index);
         test::writeWholeFile(index, text.erase(text.find("end ")));
       },
       0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    fs::remove_all(folder);
    fs::copy(kept, folder);
    c.apply();
    rig.run("base=" + std::to_string(base) + "\n" + searchLine(4, 0, 20000));
    bool ended = false;
    std::vector<long long> expected;
    for (const long long t : framesWithin(500, 0, 20000))
      if (t < c.goneFrom || t >= c.goneTo) expected.push_back(t);
    EXPECT_EQ(relativeTimes(rig.results(0, ended), base), expected);
    EXPECT_TRUE(ended);
    EXPECT_EQ(occurrences(rig.out(), "was left open"), c.recovered) << rig.out();
  }
}

// maxSearches bounds the searches read at once; the others wait their turn
// and are answered in full. The feeder's journal shows the results in the
// order they came: no more than two searches are ever between their first
// result and their end.
TEST(TsrecorderRecovery, SearchesBeyondMaxSearchesWaitTheirTurn) {
  Rig rig("segmentSeconds=\"4\" maxSearches=\"2\"");
  std::string searches;
  for (int n = 0; n < 8; ++n) searches += searchLine(6, 0, 10000);
  rig.run("start=-60000\npace=2\ncamera=6 250 0\ntogether=1\n" + searches);
  std::set<int> reading;
  size_t most = 0;
  for (const auto& line : rig.journal("")) {
    int n = -1;
    if (std::sscanf(line.c_str(), "Result search=%d", &n) == 1) reading.insert(n);
    if (std::sscanf(line.c_str(), "End search=%d", &n) == 1) reading.erase(n);
    most = std::max(most, reading.size());
  }
  EXPECT_LE(most, 2u);
  EXPECT_GE(most, 1u);
  for (int n = 0; n < 8; ++n) {
    SCOPED_TRACE(n);
    bool ended = false;
    EXPECT_EQ(relativeTimes(rig.results(n, ended), rig.base()), framesWithin(250, 0, 10000));
    EXPECT_TRUE(ended);
  }
}

// Power cuts: the core recording the RTSP test source through rtspcam is
// killed (SIGKILL) at 20 random moments, each time once recording has
// resumed. Then every segment decodes without a complaint, and the segment
// each kill left open is found and searchable up to at most a second before
// the kill.
TEST(TsrecorderRecovery, TwentyKillsAtRandomMomentsLoseAtMostASecondEach) {
  RtspSource source;
  Rig rig("segmentSeconds=\"2\"");
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay(100, 2000);
  std::vector<long long> kills;  // wall clock, ms
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const auto before = rig.segments(7);
    rig.start("", source.url());
    // Recording resumed: a segment newer than those of earlier runs, with a frame in it.
    const bool resumed = test::eventually(
        [&] {
          const auto now = rig.segments(7);
          return !now.empty() && (before.empty() || now.back() > before.back()) && fs::file_size(now.back()) > 1000;
        },
        seconds(20));
    ASSERT_TRUE(resumed) << rig.out();
    std::this_thread::sleep_for(milliseconds(delay(random)));
    kills.push_back(nowMs());
    rig.kill();
  }
  std::string searches;
  for (const long long kill : kills) searches += searchLine(7, kill - 1 - 3000, kill - 1);
  rig.run("base=1\n" + searches);
  for (size_t n = 0; n < kills.size(); ++n) {
    SCOPED_TRACE("kill " + std::to_string(n));
    bool ended = false;
    const auto results = rig.results(static_cast<int>(n), ended);
    EXPECT_TRUE(ended);
    ASSERT_FALSE(results.empty());
    EXPECT_LE(kills[n] - results.back().time, 1000) << "ms of media before the kill missing";
  }
  for (const auto& file : rig.segments(7)) {
    SCOPED_TRACE(file);
    const Probe p = probe(file);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.complaints, "");
    EXPECT_EQ(p.frames, static_cast<long>(p.pts.size()));
    EXPECT_GT(p.frames, 0);
  }
}

}  // namespace
}  // namespace tl::core
