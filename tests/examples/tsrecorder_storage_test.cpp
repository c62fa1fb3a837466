// The recorder's storage through the real binary: a storage budget that
// deletes the oldest segments (but none a search reads), a disk that fills up
// or turns read-only and comes back, and the folder the operator names. Small
// tmpfs mounts (the tests run as root) stand for the device's card; the test
// feeder posts live H.264 and searches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "examples/media_rig.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace media_test;

constexpr long long kInterval = 40;  // media time between a camera's frames

// A tmpfs on a temp dir of its own, with whatever the test mounts over parts
// of it; all unmounted and removed at destruction.
class Tmpfs {
 public:
  explicit Tmpfs(const std::string& options, unsigned long flags = 0) : dir_(test::makeTempDir()) {
    mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", flags, options.c_str()) == 0;
    EXPECT_TRUE(mounted_) << "mount a tmpfs (" << options << ") on " << dir_ << ": " << std::strerror(errno)
                          << " (the tests run as root)";
  }
  ~Tmpfs() {
    for (auto it = over_.rbegin(); it != over_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  const std::string& dir() const { return dir_; }
  // A read-only tmpfs over `path` inside it; false when that failed.
  bool mountReadOnlyOver(const std::string& path) {
    if (mount("tmpfs", path.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) return false;
    over_.push_back(path);
    return true;
  }
  bool unmountOver(const std::string& path) {
    if (umount(path.c_str()) != 0) return false;
    over_.erase(std::remove(over_.begin(), over_.end(), path), over_.end());
    return true;
  }
  uint64_t freeBytes() const {
    struct statvfs s {};
    statvfs(dir_.c_str(), &s);
    return static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::vector<std::string> over_;
};

// A device folder with LogPI, tsrecorder and test feeders (copies of
// h264_feeder under stems of their own), the core started and stopped at will.
class Rig {
 public:
  explicit Rig(const std::string& recorderSettings) {
    fs::copy_file(LOGPI_PLUGIN, layout_.dir() + "/plugins/LogPI.so");
    fs::copy_file(std::string(EXAMPLE_PLUGIN_DIR) + "/tsrecorder.so", layout_.dir() + "/plugins/tsrecorder.so");
    write("tsrecorder.xml", recorderSettings);
  }
  // A feeder named `stem` (its address word `id`) with these settings.
  void feeder(const std::string& stem, unsigned id, const std::string& settings) {
    fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/h264_feeder.so", path("plugins/" + stem + ".so"));
    char word[32];
    std::snprintf(word, sizeof word, "id=0x%08x\n", id);
    write(stem + ".cfg", word + settings);
  }
  void start() { core_.emplace(std::vector<std::string>{"3"}, layout_.binary(), layout_.dir(), daemon_.coreEnd()); }
  int stop() {
    daemon_.send(test::ipcPacket(0, 8, ""));
    return core_->wait(seconds(30));
  }
  std::string out() const { return core_->out(); }
  // The lines of feeder `stem` that begin with `what`, less the stem.
  std::vector<std::string> journal(const std::string& stem, const std::string& what) const {
    std::vector<std::string> lines;
    for (const auto& line : layout_.journal(stem))
      if (line.rfind(stem + " " + what, 0) == 0) lines.push_back(line.substr(stem.size() + 1));
    return lines;
  }
  bool done(const std::string& stem) const { return !journal(stem, "Done").empty(); }
  std::string path(const std::string& name) const { return layout_.dir() + "/" + name; }
  const std::string& dir() const { return layout_.dir(); }
  void write(const std::string& name, const std::string& text) { test::writeWholeFile(path(name), text); }

 private:
  test::DeviceLayout layout_;
  test::DaemonSocket daemon_;
  std::optional<test::CoreProcess> core_;
};

// A feeder's settings: `frames` frames of each camera in `cameras` (the
// second 1 ms after the first, and so on), a round every `pace` ms.
std::string feed(const std::string& input, const std::vector<unsigned>& cameras, long frames, int pace,
                 long long base, long long interval = kInterval) {
  std::string settings = "input=" + input + "\ninterval=" + std::to_string(interval) + "\npace=" +
                         std::to_string(pace) + "\nbase=" + std::to_string(base) + "\n";
  for (size_t i = 0; i < cameras.size(); ++i)
    settings += "camera=" + std::to_string(cameras[i]) + " " + std::to_string(frames) + " " + std::to_string(i) + "\n";
  return settings;
}

struct SegmentFile {
  unsigned camera;
  long long start;
  std::string path;  // the .ts
};

// The segments under `folder`, in its cameras' folders, oldest first.
std::vector<SegmentFile> segmentsIn(const std::string& folder) {
  std::vector<SegmentFile> list;
  if (!fs::is_directory(folder)) return list;
  for (const auto& dir : fs::directory_iterator(folder)) {
    if (!dir.is_directory()) continue;
    for (const auto& file : fs::directory_iterator(dir.path())) {
      long long start = 0;
      const std::string name = file.path().filename().string();
      if (std::sscanf(name.c_str(), "seg-%lld.ts", &start) == 1 && file.path().extension() == ".ts")
        list.push_back({static_cast<unsigned>(std::stoul(dir.path().filename().string())), start,
                        file.path().string()});
    }
  }
  std::sort(list.begin(), list.end(),
            [](const SegmentFile& a, const SegmentFile& b) { return std::tie(a.start, a.camera) < std::tie(b.start, b.camera); });
  return list;
}

// What the files under `folder` take on their disk, and the largest segment
// (its .ts and .idx together) among them.
struct Usage {
  uint64_t total = 0, largestSegment = 0;
};
Usage usageOf(const std::string& folder) {
  Usage usage;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    struct stat status {};
    if (lstat(it->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    const uint64_t bytes = static_cast<uint64_t>(status.st_blocks) * 512;
    usage.total += bytes;
    if (it->path().extension() == ".ts") {
      std::string index = it->path().string();
      index.replace(index.size() - 3, 3, ".idx");
      struct stat indexStatus {};
      const uint64_t indexBytes = stat(index.c_str(), &indexStatus) == 0 ? indexStatus.st_blocks * 512 : 0;
      usage.largestSegment = std::max(usage.largestSegment, bytes + indexBytes);
    }
  }
  return usage;
}

// The frame count of a segment's "end" line, or -1 without one.
long indexedFrames(const std::string& ts) {
  std::istringstream lines(test::readWholeFile(ts.substr(0, ts.size() - 3) + ".idx"));
  long frames = -1;
  for (std::string line; std::getline(lines, line);) {
    unsigned long long millis = 0;
    long n = 0;
    if (std::sscanf(line.c_str(), "end %llu %ld", &millis, &n) == 2) frames = n;
  }
  return frames;
}

std::vector<long long> resultTimes(const Rig& rig, const std::string& stem, int search, bool& ended) {
  std::vector<long long> times;
  for (const auto& line : rig.journal(stem, "Result")) {
    int n = -1;
    unsigned camera = 0;
    long long time = 0;
    int key = 0;
    if (std::sscanf(line.c_str(), "Result search=%d camera=%u time=%lld key=%d", &n, &camera, &time, &key) == 4 &&
        n == search)
      times.push_back(time);
  }
  ended = false;
  for (const auto& line : rig.journal(stem, "End")) ended = ended || line == "End search=" + std::to_string(search);
  return times;
}

// Two cameras recorded for 16 s in 1-second segments into a budget of about
// eight segments, set as `maxBytes` or as `minFreeBytes` of a small tmpfs.
// Meanwhile a second feeder searches camera 1's first two seconds and holds
// every result a while, so the search still reads those segments when the
// budget reaches them. The recordings never take more than the budget and
// one open segment per camera; the oldest segments go first across cameras;
// the searched ones stay until the search ends, then go too.
TEST(TsrecorderStorage, TheBudgetDeletesTheOldestFirstButNoSegmentASearchReads) {
  struct Case {
    const char* name;
    bool asFreeSpace;  // minFreeBytes on the tmpfs, else maxBytes
  };
  const uint64_t budget = 150000;
  const uint64_t tmpfsBytes = 4u << 20;
  for (const Case& c : {Case{"maxBytes", false}, Case{"minFreeBytes", true}}) {
    SCOPED_TRACE(c.name);
    Tmpfs disk("size=" + std::to_string(tmpfsBytes));
    const std::string folder = disk.dir() + "/rec";
    fs::create_directory(folder);
    const std::string limit = c.asFreeSpace ? "minFreeBytes=\"" + std::to_string(tmpfsBytes - budget) + "\""
                                            : "maxBytes=\"" + std::to_string(budget) + "\"";
    Rig rig("<tsrecorder folder=\"" + folder + "\" segmentSeconds=\"1\" maxQueued=\"2048\" " + limit + "/>");
    const long long base = nowMs() - 3600000;
    rig.feeder("h264_feeder", 0x00220000, feed(annexBInput(), {1, 2}, 400, 40, base));
    rig.feeder("searcher", 0x00230000,
               "base=" + std::to_string(base) + "\nwait=2500\nhold=150\nsearch=new 1 0 2000\n");
    rig.start();
    // The recordings' usage, sampled while they are written.
    Usage peak;
    const auto fits = [&](const Usage& u) {
      // With minFreeBytes the whole filesystem counts, though only the
      // recordings are on it.
      const uint64_t used = c.asFreeSpace ? tmpfsBytes - disk.freeBytes() : u.total;
      peak.total = std::max(peak.total, used);
      peak.largestSegment = std::max(peak.largestSegment, u.largestSegment);
      return rig.done("h264_feeder") && rig.done("searcher");
    };
    ASSERT_TRUE(test::eventually([&] { return fits(usageOf(folder)); }, seconds(60))) << rig.out();
    ASSERT_EQ(rig.stop(), 0) << rig.out();
    const std::string out = rig.out();

    bool ended = false;
    std::vector<long long> expected;
    for (long long t = 0; t <= 2000; t += kInterval) expected.push_back(base + t);
    EXPECT_EQ(resultTimes(rig, "searcher", 0, ended), expected) << "every frame of the searched segments";
    EXPECT_TRUE(ended);

    EXPECT_LE(peak.total, budget + 2 * peak.largestSegment + 8192)
        << "the budget and one open segment per camera; the largest segment took " << peak.largestSegment;

    // Written: every segment the summary names; kept: those still there.
    std::set<std::pair<long long, unsigned>> written, kept;
    std::istringstream summary(test::readWholeFile(rig.path("tsrecorder.summary")));
    for (std::string line; std::getline(summary, line);) {
      unsigned camera = 0;
      long long start = 0;
      if (std::sscanf(line.c_str(), "segment: %u/seg-%lld.ts", &camera, &start) == 2) written.insert({start, camera});
    }
    for (const auto& s : segmentsIn(folder)) kept.insert({s.start, s.camera});
    std::set<std::pair<long long, unsigned>> deleted;
    std::set_difference(written.begin(), written.end(), kept.begin(), kept.end(),
                        std::inserter(deleted, deleted.end()));
    ASSERT_FALSE(deleted.empty()) << out;
    ASSERT_FALSE(kept.empty());
    EXPECT_LT(*deleted.rbegin(), *kept.begin()) << "every segment deleted is older than every one kept";
    std::set<unsigned> camerasKept, camerasDeleted;
    for (const auto& s : kept) camerasKept.insert(s.second);
    for (const auto& s : deleted) camerasDeleted.insert(s.second);
    EXPECT_EQ(camerasKept, (std::set<unsigned>{1, 2}));
    EXPECT_EQ(camerasDeleted, (std::set<unsigned>{1, 2}));
    for (const auto& [start, camera] : deleted) {
      const std::string stem = folder + "/" + std::to_string(camera) + "/seg-" + std::to_string(start);
      EXPECT_FALSE(fs::exists(stem + ".idx")) << "an index goes with its segment";
    }

    // One line a pass, which names what it deleted.
    size_t passes = 0, segmentsDeleted = 0;
    for (const auto& line : linesWith(out, "storage budget: deleted ")) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m,
                                    std::regex(R"(storage budget: deleted (\d+) segments? \(\d+ bytes\) in [0-9.]+ ms; )"
                                               R"(oldest kept: )")))
          << line;
      const size_t n = std::stoul(m[1]);
      EXPECT_EQ(line.find(n == 1 ? " segments (" : " segment ("), std::string::npos) << line;
      ++passes;
      segmentsDeleted += n;
    }
    EXPECT_GT(passes, 1u);
    EXPECT_EQ(segmentsDeleted, deleted.size()) << out;
    EXPECT_EQ(out.find("refblks: "), std::string::npos) << out;
  }
}

// A fault that stops writes, twice in one run, and its end: each episode is
// logged once with its reason and once when recording resumes (a camera that
// still records meanwhile neither ends it nor starts another), each gap goes
// to its camera's journal with its reason, every segment left decodes whole
// (the frame a full disk cut in two is cut off), and every frame kept was
// given back.
TEST(TsrecorderStorage, AFullOrReadOnlyDiskStopsRecordingUntilItComesBack) {
  struct Case {
    const char* name;
    const char* input;    // "large" or "small" frames
    const char* logged;   // strerror of the fault
    const char* reason;   // in gaps.log
    std::set<unsigned> failing;  // the cameras the fault reaches, of 7 and 8
  };
  const std::vector<Case> cases = {
      {"disk full", "large", "No space left on device", "disk full", {7, 8}},
      {"read-only", "small", "Read-only file system", "write error", {7}},  // camera 7's folder alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tmpfs disk("size=16m");
    const std::string folder = disk.dir();  // the card's mount point itself
    const bool full = std::string(c.input) == "large";
    Rig rig("<tsrecorder folder=\"" + folder + "\" segmentSeconds=\"1\" maxQueued=\"2048\"/>");
    rig.feeder("h264_feeder", 0x00220000,
               full ? feed(noiseKeyFrames(), {7, 8}, 100000, 50, nowMs() - 3600000, 200)  // 5 frames, 0.5 MB a segment
                    : feed(annexBInput(), {7, 8}, 100000, 10, nowMs() - 3600000));
    const std::string camera = folder + "/7";
    const std::string ballast = folder + "/ballast";
    // Fault: the disk full but for a little, which recording fills; or the
    // camera's folder read-only. Mend: room again, or writable again.
    const std::function<bool()> fault = [&] {
      if (!full) return disk.mountReadOnlyOver(camera);
      const uint64_t room = disk.freeBytes();
      test::writeWholeFile(ballast, std::string(room > 1000000 ? room - 1000000 : 0, 'x'));
      return true;
    };
    const std::function<bool()> mend = [&] { return full ? fs::remove(ballast) : disk.unmountOver(camera); };
    rig.start();
    const std::string stopped = "recording stopped: writing in \"" + folder + "\" failed: " + c.logged + "; retrying";
    const std::string resumed = "recording resumed in \"" + folder + "\" after ";
    ASSERT_TRUE(test::eventually([&] { return segmentsIn(folder).size() >= 2; }, seconds(30))) << rig.out();
    for (size_t episode = 1; episode <= 2; ++episode) {
      SCOPED_TRACE("episode " + std::to_string(episode));
      ASSERT_TRUE(fault());
      ASSERT_TRUE(test::eventually([&] { return occurrences(rig.out(), stopped) == episode; }, seconds(30)))
          << rig.out();
      std::this_thread::sleep_for(milliseconds(1500));  // writes keep failing meanwhile: still one line
      ASSERT_TRUE(mend());
      ASSERT_TRUE(test::eventually([&] { return occurrences(rig.out(), resumed) == episode; }, seconds(10)))
          << rig.out();
      const auto resumedLines = linesWith(rig.out(), resumed);
      EXPECT_TRUE(std::regex_search(resumedLines.back(), std::regex(R"(after \d+\.\d s$)")))
          << "how long it lasted, in tenths of a second: " << resumedLines.back();
      const size_t before = segmentsIn(folder).size();
      ASSERT_TRUE(test::eventually([&] { return segmentsIn(folder).size() >= before + 2; }, seconds(30)))
          << "recording goes on\n" << rig.out();
    }
    ASSERT_EQ(rig.stop(), 0) << rig.out();
    const std::string out = rig.out();
    EXPECT_EQ(occurrences(out, "recording stopped: "), 2u) << out;
    EXPECT_EQ(occurrences(out, "recording resumed "), 2u) << out;
    EXPECT_EQ(out.find("refblks: "), std::string::npos) << "every kept frame was given back\n" << out;

    const auto files = segmentsIn(folder);
    for (const auto& file : files) {
      SCOPED_TRACE(file.path);
      const Probe p = probe(file.path);
      EXPECT_EQ(p.status, 0);
      EXPECT_EQ(p.complaints, "");
      EXPECT_EQ(p.frames, indexedFrames(file.path)) << "the index counts the frames the segment holds";
    }
    // Two gaps of each camera the fault reached, each from the end of its
    // segment to the start of a later one.
    for (const unsigned id : {7u, 8u}) {
      SCOPED_TRACE("camera " + std::to_string(id));
      const std::string journal = folder + "/" + std::to_string(id) + "/gaps.log";
      std::istringstream gaps(fs::exists(journal) ? test::readWholeFile(journal) : "");
      size_t lines = 0;
      for (std::string line; std::getline(gaps, line); ++lines) {
        unsigned long long from = 0, to = 0;
        char reason[32] = {};
        ASSERT_EQ(std::sscanf(line.c_str(), "gap %llu %llu %31[a-z ]", &from, &to, reason), 3) << line;
        EXPECT_EQ(std::string(reason), c.reason) << line;
        EXPECT_LT(from, to) << line;
        const bool startsASegment = std::any_of(files.begin(), files.end(), [&](const SegmentFile& f) {
          return f.camera == id && static_cast<unsigned long long>(f.start) == to;
        });
        EXPECT_TRUE(startsASegment) << line << ": recording resumed with a new segment at its end";
      }
      EXPECT_EQ(lines, c.failing.count(id) != 0 ? 2u : 0u);
    }
  }
}

// A budget larger than the disk: when the disk fills first, the recorder
// deletes its oldest segments and goes on by itself. Then, started again with
// a budget smaller than what is stored, it trims the earlier runs' segments
// at once, the oldest first, from what it read at start.
TEST(TsrecorderStorage, TheBudgetMakesRoomOnAFullDiskAndTrimsEarlierRunsAtStart) {
  Tmpfs disk("size=6m");
  const std::string folder = disk.dir();
  {
    Rig rig("<tsrecorder folder=\"" + folder + "\" segmentSeconds=\"1\" maxBytes=\"1000000000\"/>");
    rig.feeder("h264_feeder", 0x00220000, feed(noiseKeyFrames(), {7}, 100000, 50, nowMs() - 3600000, 200));
    rig.start();
    const auto madeRoom = [&] {
      const std::string out = rig.out();
      const auto stopped = out.find("recording stopped: writing in \"" + folder + "\" failed: No space left on device");
      const auto deleted = out.find("storage budget: deleted ", stopped == std::string::npos ? 0 : stopped);
      const auto resumed = out.find("recording resumed in ", deleted == std::string::npos ? 0 : deleted);
      return stopped != std::string::npos && deleted != std::string::npos && resumed != std::string::npos;
    };
    ASSERT_TRUE(test::eventually(madeRoom, seconds(60))) << rig.out();
    ASSERT_EQ(rig.stop(), 0) << rig.out();
    EXPECT_EQ(rig.out().find("refblks: "), std::string::npos) << rig.out();
    const auto files = segmentsIn(folder);
    ASSERT_GE(files.size(), 4u);
    for (const auto& file : files) {
      SCOPED_TRACE(file.path);
      const Probe p = probe(file.path);
      EXPECT_EQ(p.complaints, "");
      EXPECT_EQ(p.frames, indexedFrames(file.path));
    }
    EXPECT_NE(test::readWholeFile(folder + "/7/gaps.log").find(" disk full\n"), std::string::npos);
  }
  const auto before = segmentsIn(folder);
  const uint64_t budget = 1500000;
  ASSERT_GT(usageOf(folder).total, budget);
  Rig rig("<tsrecorder folder=\"" + folder + "\" segmentSeconds=\"1\" maxBytes=\"" + std::to_string(budget) + "\"/>");
  rig.start();
  ASSERT_TRUE(test::eventually([&] { return rig.out().find("storage budget: deleted ") != std::string::npos; },
                               seconds(30)))
      << rig.out();
  ASSERT_EQ(rig.stop(), 0) << rig.out();
  EXPECT_LE(usageOf(folder).total, budget);
  const auto after = segmentsIn(folder);
  ASSERT_FALSE(after.empty());
  ASSERT_LT(after.size(), before.size());
  EXPECT_EQ(after.front().path, before[before.size() - after.size()].path) << "the newest are kept";
  EXPECT_EQ(after.back().path, before.back().path);

  // A budget one byte short of what is stored: one segment goes, said so.
  uint64_t stored = 0;
  for (const auto& file : after) {
    struct stat ts {}, idx {};
    ASSERT_EQ(stat(file.path.c_str(), &ts), 0);
    ASSERT_EQ(stat((file.path.substr(0, file.path.size() - 3) + ".idx").c_str(), &idx), 0);
    stored += static_cast<uint64_t>(ts.st_blocks + idx.st_blocks) * 512;
  }
  Rig oneLess("<tsrecorder folder=\"" + folder + "\" maxBytes=\"" + std::to_string(stored - 1) + "\"/>");
  oneLess.start();
  ASSERT_TRUE(test::eventually([&] { return oneLess.out().find("storage budget: deleted ") != std::string::npos; },
                               seconds(30)))
      << oneLess.out();
  ASSERT_EQ(oneLess.stop(), 0) << oneLess.out();
  EXPECT_EQ(occurrences(oneLess.out(), "storage budget: deleted 1 segment ("), 1u) << oneLess.out();
  EXPECT_EQ(segmentsIn(folder).size(), after.size() - 1);
}

// The folder setting: an absolute folder (a card's mount point) is recorded
// into; one that cannot be used is refused with a line, and then nothing is
// recorded anywhere.
TEST(TsrecorderStorage, AnAbsoluteFolderIsUsedAndOneThatCannotBeIsRefused) {
  Tmpfs card("size=2m");
  Tmpfs readOnly("size=64k", MS_RDONLY);
  const std::string file = card.dir() + "/a-file";
  test::writeWholeFile(file, "not a folder");
  struct Case {
    std::string folder;
    const char* refusal;  // nullptr: recorded into
  };
  const std::vector<Case> cases = {
      {file, "not a directory"},
      {card.dir() + "/missing", "No such file or directory"},
      {readOnly.dir(), "not writable: Read-only file system"},
      {"../recordings", "a relative path with \"..\""},
      {"recordings/../..", "a relative path with \"..\""},
      {card.dir(), nullptr},  // last: the others find the card empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    Rig rig("<tsrecorder folder=\"" + c.folder + "\" segmentSeconds=\"1\"/>");
    rig.feeder("h264_feeder", 0x00220000, feed(annexBInput(), {7}, 60, 2, nowMs() - 3600000));
    rig.start();
    ASSERT_TRUE(test::eventually([&] { return rig.done("h264_feeder"); }, seconds(30))) << rig.out();
    ASSERT_EQ(rig.stop(), 0) << rig.out();
    const std::string out = rig.out();
    const auto summary = test::readSummary(rig.path("tsrecorder.summary"));
    EXPECT_FALSE(fs::exists(rig.path("recordings"))) << "never the default folder instead";
    if (c.refusal == nullptr) {
      EXPECT_EQ(out.find("cannot be used"), std::string::npos) << out;
      EXPECT_FALSE(segmentsIn(c.folder).empty());
      EXPECT_EQ(summary.at("frames recorded"), "60");
      continue;
    }
    const std::string line =
        "recordings folder \"" + c.folder + "\" cannot be used (" + c.refusal + "): nothing is recorded";
    EXPECT_EQ(occurrences(out, line), 1u) << out;
    EXPECT_EQ(summary.at("frames recorded"), "0");
    EXPECT_TRUE(segmentsIn(card.dir()).empty());
    EXPECT_FALSE(fs::exists(card.dir() + "/missing"));
  }
}

// Settings that cannot be used: each refused value is one line naming the
// setting, the value (cut short) and what is used instead; a damaged file is
// one line and the defaults; a missing file is silent. Limits that the
// folder's filesystem can never meet are said once at start.
TEST(TsrecorderStorage, BadSettingsAreSaidAndTheDefaultsKept) {
  Tmpfs disk("size=2m");
  const std::string onDisk = " folder=\"" + disk.dir() + "\"";
  struct Case {
    const char* name;
    std::string xml;                   // "-": no file at all
    std::vector<std::string> lines;    // each logged exactly once
    const char* folderMade;            // the folder recorded into, relative to the working directory, or nullptr
  };
  const std::string longValue(100, '7');
  const std::vector<Case> cases = {
      {"refused values",
       "<tsrecorder folder=\"mine\" maxBytes=\"12x\" minFreeBytes=\"-1\" segmentSeconds=\"abc\" maxQueued=\"-5\" "
       "maxSearches=\"0\"/>",
       {"tsrecorder.xml: maxBytes \"12x\" is not a number of bytes (1..2^63); no limit is used",
        "tsrecorder.xml: minFreeBytes \"-1\" is not a number of bytes (1..2^63); no free space is kept",
        "tsrecorder.xml: segmentSeconds \"abc\" is not a number of seconds (1..3600); 4 is used",
        "tsrecorder.xml: maxQueued \"-5\" is not a number of frames (1..100000); 512 is used",
        "tsrecorder.xml: maxSearches \"0\" is not a number of searches (1..1000); 8 is used"},
       "mine"},
      {"out of range, empty, long",
       "<tsrecorder\n  folder='mine'\n  maxBytes=\"99999999999999999999999\" minFreeBytes=\"0\"\n"
       "  segmentSeconds=\"0\" maxQueued=\"\" maxSearches=\"" + longValue + "\"></tsrecorder>\n",
       {"tsrecorder.xml: maxBytes \"99999999999999999999999\" is not a number of bytes (1..2^63); no limit is used",
        "tsrecorder.xml: minFreeBytes \"0\" is not a number of bytes (1..2^63); no free space is kept",
        "tsrecorder.xml: segmentSeconds \"0\" is not a number of seconds (1..3600); 4 is used",
        "tsrecorder.xml: maxQueued \"\" is not a number of frames (1..100000); 512 is used",
        "tsrecorder.xml: maxSearches \"" + longValue.substr(0, 32) + "...\" is not a number of searches (1..1000); 8 is used"},
       "mine"},
      {"unclosed element", "<tsrecorder folder=\"mine\" segmentSeconds=\"1\"\n",
       {"tsrecorder.xml is damaged (the <tsrecorder> element is not closed): the defaults are used"}, "recordings"},
      {"unclosed quote", "<tsrecorder segmentSeconds=\"1\" folder=\"mine/>\n",
       {"tsrecorder.xml is damaged (attribute folder without its quoted value): the defaults are used"}, "recordings"},
      {"garbage", std::string("\x7f" "ELF\x02\x01\x01\0\0\0 <tsrecorderx", 23),
       {"tsrecorder.xml is damaged (no <tsrecorder> element): the defaults are used"}, "recordings"},
      {"missing", "-", {}, "recordings"},
      {"good", "<tsrecorder folder=\"mine\" segmentSeconds=\"2\" maxBytes=\"1000000\" minFreeBytes=\"1000\"/>", {},
       "mine"},
      {"minFreeBytes beyond the disk", "<tsrecorder" + onDisk + " minFreeBytes=\"4000000\"/>",
       {"storage budget: minFreeBytes 4000000 can never be met: the filesystem of \"" + disk.dir() +
        "\" holds 2097152 bytes; every closed segment is deleted, only the open segments are kept"},
       nullptr},
      {"maxBytes beyond the disk", "<tsrecorder" + onDisk + " maxBytes=\"3000000\"/>",
       {"storage budget: maxBytes 3000000 can never be reached: the filesystem of \"" + disk.dir() +
        "\" holds 2097152 bytes; the disk fills first and recording stops each time until the oldest segments go "
        "(set minFreeBytes)"},
       nullptr},
      {"maxBytes beyond what minFreeBytes leaves", "<tsrecorder" + onDisk + " maxBytes=\"1500000\" minFreeBytes=\"1000000\"/>",
       {"storage budget: maxBytes 1500000 can never be reached: the filesystem of \"" + disk.dir() +
        "\" holds 2097152 bytes and minFreeBytes 1000000 stay free; minFreeBytes decides what is deleted"},
       nullptr},
      {"limits the disk holds", "<tsrecorder" + onDisk + " maxBytes=\"1000000\" minFreeBytes=\"1000000\"/>", {},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.xml == "-" ? "" : c.xml);
    if (c.xml == "-") fs::remove(rig.path("tsrecorder.xml"));
    rig.start();
    ASSERT_EQ(rig.stop(), 0) << rig.out();
    const std::string out = rig.out();
    for (const std::string& line : c.lines) EXPECT_EQ(occurrences(out, line), 1u) << line << "\n" << out;
    if (c.lines.empty()) {
      EXPECT_EQ(out.find("tsrecorder.xml"), std::string::npos) << out;
      EXPECT_EQ(out.find("storage budget: "), std::string::npos) << out;
    }
    if (c.folderMade != nullptr) {
      EXPECT_TRUE(fs::is_directory(rig.path(c.folderMade))) << c.folderMade;
      if (std::string(c.folderMade) != "recordings") {
        EXPECT_FALSE(fs::exists(rig.path("recordings")));
      }
    }
  }
}

// Bind-mounts a directory over another until destruction.
class BindOver {
 public:
  BindOver(const std::string& from, const std::string& onto) : onto_(onto) {
    bound_ = mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0;
    EXPECT_TRUE(bound_) << "bind " << from << " over " << onto << ": " << std::strerror(errno);
  }
  ~BindOver() {
    if (bound_) umount2(onto_.c_str(), MNT_DETACH);
  }

 private:
  std::string onto_;
  bool bound_ = false;
};

// Writes zeros to `path` until its disk is full.
void fillDisk(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string chunk(65536, '\0');
  for (;;) {
    const ssize_t n = write(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
  }
  close(fd);
}

// The core stopped while its disk is full: the failed-writes episode is
// said, the camera's gap goes to its journal up to its last frame, and the
// files written at "Close" (both summaries, the catalog file) leave no torn
// file behind: the previous summaries stay, and each is said in one line.
TEST(TsrecorderStorage, AFullDiskAtCloseKeepsThePreviousFilesAndJournalsTheOpenGap) {
  Tmpfs disk("size=40m");
  Rig rig("<tsrecorder segmentSeconds=\"1\" maxQueued=\"2048\"/>");
  const long long base = nowMs() - 3600000;
  const long frames = 60;
  rig.feeder("h264_feeder", 0x00220000, feed(noiseKeyFrames(), {7}, frames, 50, base, 200));
  fs::copy_file(std::string(EXAMPLE_PLUGIN_DIR) + "/rtspcam.so", rig.path("plugins/rtspcam.so"));
  rig.write("rtspcam.xml", "<rtspcam url=\"rtsp://127.0.0.1:9/none\" cameraId=\"9\"/>");
  rig.write("tsrecorder.summary", "the previous summary\n");
  rig.write("rtspcam.summary", "the previous camera summary\n");
  // An earlier gap: the journal exists, with room in its last block.
  fs::create_directories(rig.path("recordings/7"));
  rig.write("recordings/7/gaps.log", "gap 1000 2000 camera lost\n");
  fs::copy(rig.dir(), disk.dir(), fs::copy_options::recursive);
  BindOver bound(disk.dir(), rig.dir());  // the working directory is the small disk
  rig.start();
  ASSERT_TRUE(test::eventually([&] { return segmentsIn(rig.path("recordings")).size() >= 2; }, seconds(30)))
      << rig.out();
  fillDisk(rig.path("ballast"));
  ASSERT_TRUE(test::eventually([&] { return rig.done("h264_feeder"); }, seconds(30))) << rig.out();
  ASSERT_TRUE(test::eventually([&] { return rig.out().find("recording stopped: writing") != std::string::npos; },
                               seconds(10)))
      << rig.out();
  fillDisk(rig.path("ballast2"));  // whatever the cut frames gave back
  ASSERT_EQ(rig.stop(), 0) << rig.out();
  const std::string out = rig.out();

  EXPECT_EQ(occurrences(out, "recording stopped at close with writes failing since "), 1u) << out;
  EXPECT_EQ(out.find("recording resumed"), std::string::npos) << out;
  const std::string journal = test::readWholeFile(rig.path("recordings/7/gaps.log"));
  unsigned long long from = 0, to = 0;
  const bool journaled =
      std::sscanf(journal.c_str(), "gap 1000 2000 camera lost\ngap %llu %llu disk full\n", &from, &to) == 2;
  EXPECT_TRUE(journaled) << journal;
  if (journaled) {
    EXPECT_EQ(to, static_cast<unsigned long long>(base + frames * 200)) << "up to the end of the last frame";
    EXPECT_LT(from, to);
    bool startsAfterASegment = false;
    for (const auto& file : segmentsIn(rig.path("recordings")))
      startsAfterASegment = startsAfterASegment || static_cast<unsigned long long>(file.start) < from;
    EXPECT_TRUE(startsAfterASegment) << journal;
  }

  EXPECT_EQ(test::readWholeFile(rig.path("tsrecorder.summary")), "the previous summary\n");
  EXPECT_EQ(test::readWholeFile(rig.path("rtspcam.summary")), "the previous camera summary\n");
  EXPECT_EQ(occurrences(out, "tsrecorder.summary not written (writing: No space left on device); the previous one "
                             "is kept"),
            1u)
      << out;
  EXPECT_EQ(occurrences(out, "rtspcam.summary not written (writing: No space left on device); the previous one "
                             "is kept"),
            1u)
      << out;
  EXPECT_EQ(occurrences(out, "catalog file recordings/7/catalog not written: writing: No space left on device; the "
                             "next start reads every index of camera 7"),
            1u)
      << out;
  for (const char* left : {"tsrecorder.summary.tmp", "rtspcam.summary.tmp", "recordings/7/catalog.tmp",
                           "recordings/7/catalog"})
    EXPECT_FALSE(fs::exists(rig.path(left))) << left;
  EXPECT_EQ(out.find("refblks: "), std::string::npos) << out;
}

}  // namespace
}  // namespace tl::core
