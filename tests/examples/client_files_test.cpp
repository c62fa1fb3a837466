// The client's files through the real binary: client.summary, client.timeline
// and the clip are replaced whole or not at all when its disk is full, and the
// timeline it asks for is written as the recorder answered it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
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

// A core whose working directory is a folder of its own (`work()`), beside
// the device folder that holds the binary and plugins/ (linked from work()).
class ClientRig {
 public:
  explicit ClientRig(const std::vector<std::string>& examples, const std::vector<std::string>& testPlugins = {}) {
    for (const auto& name : examples)
      fs::copy_file(std::string(EXAMPLE_PLUGIN_DIR) + "/" + name + ".so", layout_.dir() + "/plugins/" + name + ".so");
    for (const auto& name : testPlugins)
      fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/" + name + ".so", layout_.dir() + "/plugins/" + name + ".so");
    fs::create_directory(work_);
  }
  ~ClientRig() {
    if (mounted_) umount2(work_.c_str(), MNT_DETACH);
  }
  // Makes work() a tmpfs of `size` ("4m").
  void mountTmpfs(const std::string& size) {
    ASSERT_EQ(mount("tmpfs", work_.c_str(), "tmpfs", 0, ("size=" + size).c_str()), 0)
        << "mounting a tmpfs needs root: " << std::strerror(errno);
    mounted_ = true;
  }
  void start() {
    fs::create_directory_symlink(layout_.dir() + "/plugins", work_ + "/plugins");
    core_.emplace(std::vector<std::string>{"3"}, layout_.binary(), work_, daemon_.coreEnd());
  }
  int stop() {
    daemon_.send(test::ipcPacket(0, 8, ""));
    return core_->wait(seconds(30));
  }
  const std::string& work() const { return work_; }
  std::string path(const std::string& name) const { return work_ + "/" + name; }
  std::string outside(const std::string& name) const { return layout_.dir() + "/" + name; }
  void write(const std::string& name, const std::string& text) { test::writeWholeFile(path(name), text); }
  std::string read(const std::string& name) const { return test::readWholeFile(path(name)); }
  std::string out() const { return core_->out(); }
  std::vector<std::string> journal(const std::string& stem) const {
    std::vector<std::string> lines;
    std::istringstream text(read("journal.txt"));
    for (std::string line; std::getline(text, line);)
      if (line.rfind(stem + " ", 0) == 0) lines.push_back(line.substr(stem.size() + 1));
    return lines;
  }

 private:
  test::DeviceLayout layout_;
  std::string work_ = layout_.dir() + "/work";
  bool mounted_ = false;
  test::DaemonSocket daemon_;
  std::optional<test::CoreProcess> core_;
};

unsigned long scenariosRun(const ClientRig& rig) {
  const auto summary = test::readSummary(rig.path("client.summary"));
  const auto line = summary.find("scenarios run");
  return line == summary.end() ? 0 : std::stoul(line->second);
}

// Keeps the filesystem of `file` full until destruction: whatever space is
// freed there (a part the client removes) is taken again at once, so that no
// write of the client's finds room by chance. Then `file` is removed.
class DiskFiller {
 public:
  explicit DiskFiller(std::string file) : file_(std::move(file)), thread_([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      topUp();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }) {
    // Full before the constructor returns.
    while (!full_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~DiskFiller() {
    thread_.request_stop();
    thread_.join();
    fs::remove(file_);
  }

 private:
  void topUp() {
    FILE* out = std::fopen(file_.c_str(), "a");
    if (out == nullptr) return;
    std::setvbuf(out, nullptr, _IONBF, 0);
    static const std::string block(65536, 'f');
    while (std::fwrite(block.data(), 1, block.size(), out) == block.size()) {
    }
    for (char c = 'f'; std::fwrite(&c, 1, 1, out) == 1;) {
    }
    std::fclose(out);
    full_ = true;
  }
  std::string file_;
  std::atomic<bool> full_{false};
  std::jthread thread_;
};

// A full disk while the client runs its scenario again and again: each of its
// files stays as the last good run left it (no empty summary, no truncated
// clip renamed into place, no part left behind), each failure is one line
// that names the file, the step and the reason, once for the whole episode;
// once space returns the files are written again and that is said once.
TEST(ClientFiles, AFullDiskKeepsThePreviousFilesAndSaysWhatFailed) {
  ClientRig rig({"camera", "recorder", "client"});
  rig.mountTmpfs("4m");
  // The recorder's segment lives outside the full disk, so the searches
  // still find frames to write into the clip.
  test::writeWholeFile(rig.outside("recorder.seg"), "");
  fs::create_symlink(rig.outside("recorder.seg"), rig.path("recorder.seg"));
  rig.write("camera.xml", "<camera fps=\"50\" frameSize=\"8192\"/>");
  rig.write("client.xml",
            "<client delay=\"500\" window=\"400\" searchTimeout=\"5000\" period=\"200\" clip=\"clip.h264\" "
            "timelineCameras=\"3\"/>");
  rig.start();
  // A clip of several frames: the camera runs through the whole window.
  const auto clipBytes = [&] {
    std::error_code absent;
    const auto bytes = fs::file_size(rig.path("clip.h264"), absent);
    return absent ? 0 : bytes;
  };
  ASSERT_TRUE(test::eventually([&] { return fs::exists(rig.path("client.timeline")) && clipBytes() >= 5 * 8192; },
                               seconds(60)))
      << rig.out();
  const std::vector<std::string> files = {"client.summary", "client.timeline", "clip.h264"};
  std::optional<DiskFiller> filler;
  filler.emplace(rig.path("filler"));
  // Once each file's write failed, no later one can succeed: what is there
  // then is what must stay, and it is whole, not what the failed write left.
  const auto failed = [&] {
    for (const auto& name : files)
      if (occurrences(rig.out(), name + " not updated: ") == 0) return false;
    return true;
  };
  ASSERT_TRUE(test::eventually(failed, seconds(60))) << rig.out();
  std::map<std::string, std::string> kept;
  for (const auto& name : files) kept[name] = rig.read(name);
  EXPECT_NE(kept["client.summary"].find("search complete: yes\n"), std::string::npos) << kept["client.summary"];
  EXPECT_NE(kept["client.summary"].find("\nresult cameras: none\n"), std::string::npos) << kept["client.summary"];
  EXPECT_EQ(kept["client.timeline"].rfind("camera 3 from ", 0), 0u) << kept["client.timeline"];
  EXPECT_GE(kept["clip.h264"].size(), 5u * 8192);

  const auto runsOf = [&] { return occurrences(rig.out(), "searching the last 400 ms of recording"); };
  const size_t runsBefore = runsOf();
  ASSERT_TRUE(test::eventually([&] { return runsOf() >= runsBefore + 4; }, seconds(60))) << rig.out();
  for (const auto& name : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(rig.read(name), kept[name]);
    const auto failures = linesWith(rig.out(), name + " not updated: ");
    ASSERT_EQ(failures.size(), 1u) << rig.out();
    EXPECT_NE(failures[0].find(".tmp failed: No space left on device; the previous " + name + " is kept"),
              std::string::npos)
        << failures[0];
  }

  filler.reset();
  const auto allWritten = [&] {
    for (const auto& name : files)
      if (occurrences(rig.out(), name + " updated again") == 0) return false;
    return true;
  };
  ASSERT_TRUE(test::eventually(allWritten, seconds(60))) << rig.out();
  // Another run or two, which must say nothing more.
  const size_t runsAfter = runsOf();
  ASSERT_TRUE(test::eventually([&] { return runsOf() >= runsAfter + 2; }, seconds(60))) << rig.out();
  EXPECT_EQ(rig.stop(), 0);
  for (const auto& name : files) {
    EXPECT_EQ(occurrences(rig.out(), name + " updated again"), 1u) << name << rig.out();
    EXPECT_FALSE(fs::exists(rig.path(name + ".tmp"))) << "a part left behind";
  }
  EXPECT_EQ(test::readSummary(rig.path("client.summary")).at("search complete"), "yes");
}

// The timeline the client asks for, against an answerer that gives each
// camera's lines from a file in several results: one request per camera
// listed, in the agreed form, over the timelineSeconds before the search
// window's end; the lines under their camera's line as received, whatever
// the results' sizes; a result without the timeline magic left out; a camera
// whose answer never ends marked incomplete without holding up the next.
TEST(ClientFiles, TheTimelineIsWrittenPerCameraAsTheRecorderAnswered) {
  ClientRig rig({"client"}, {"timeline_answerer"});
  std::string five;
  for (long long t = 1000; t < 41000; t += 2000)
    five += "span " + std::to_string(t) + " " + std::to_string(t + 1500) + "\ngap " + std::to_string(t + 1500) + " " +
            std::to_string(t + 2000) + " camera stalled\n";
  const std::string six = "gap 1000 5000 core not running\nspan 5000 9000\n";
  rig.write("timeline-5.txt", five);
  rig.write("timeline-6.txt", six);
  rig.write("timeline_answerer.cfg", "chunk=100\nsilent=9\nstray=1\n");
  rig.write("client.xml",
            "<client delay=\"200\" window=\"1000\" searchTimeout=\"500\" timelineCameras=\"5, 9 6\" "
            "timelineSeconds=\"3600\"/>");
  rig.start();
  ASSERT_TRUE(test::eventually([&] { return scenariosRun(rig) >= 1; }, seconds(60))) << rig.out();
  EXPECT_EQ(rig.stop(), 0);

  uint64_t searchFrom = 0, searchTo = 0;
  std::istringstream(test::readSummary(rig.path("client.summary")).at("search window")) >> searchFrom >> searchTo;
  const std::string window = "from " + std::to_string(searchTo - 3600000) + " to " + std::to_string(searchTo);
  EXPECT_EQ(rig.read("client.timeline"), "camera 5 " + window + " complete yes\n" + five + "camera 9 " + window +
                                             " complete no\ncamera 6 " + window + " complete yes\n" + six);
  const std::string request = " from=" + std::to_string(searchTo - 3600000) + " to=" + std::to_string(searchTo) +
                              " reserved=0,0";
  EXPECT_EQ(rig.journal("timeline_answerer"),
            (std::vector<std::string>{"Request camera=5" + request, "Request camera=9" + request,
                                      "Request camera=6" + request}));
}

// End to end with the recorder: a camera recorded for a few seconds has a
// timeline of spans and gaps in time order, inside the window asked for, that
// begins with the gap before the core started and shows what it recorded.
TEST(ClientFiles, TheRecorderAnswersTheClientsTimeline) {
  RtspSource source;
  MediaRig rig(source.url(), 1,
               "<client delay=\"8000\" window=\"2000\" searchTimeout=\"20000\" timelineCameras=\"7\" "
               "timelineSeconds=\"20\"/>");
  ASSERT_TRUE(test::eventually([&] { return fs::exists(rig.path("client.timeline")); }, seconds(60)))
      << rig.core().out();
  EXPECT_EQ(rig.stop(), 0);
  std::istringstream text(test::readWholeFile(rig.path("client.timeline")));
  std::string header;
  std::getline(text, header);
  unsigned long long from = 0, to = 0;
  char complete[4] = {};
  ASSERT_EQ(std::sscanf(header.c_str(), "camera 7 from %llu to %llu complete %3s", &from, &to, complete), 3) << header;
  EXPECT_STREQ(complete, "yes");
  EXPECT_EQ(to - from, 20000u);
  unsigned long long end = from, recorded = 0;
  bool first = true;
  for (std::string line; std::getline(text, line);) {
    SCOPED_TRACE(line);
    std::istringstream fields(line);
    std::string what, reason;
    unsigned long long a = 0, b = 0;
    fields >> what >> a >> b;
    std::getline(fields >> std::ws, reason);
    ASSERT_TRUE(what == "span" || what == "gap");
    // The core started well after `from`: the timeline begins with a gap there.
    if (first) {
      EXPECT_TRUE(what == "gap" && a == from);
    }
    first = false;
    EXPECT_GE(a, end) << "in time order, not overlapping";
    EXPECT_LE(a, b);
    EXPECT_LE(b, to);
    end = b;
    if (what == "span") {
      recorded += b - a;
    } else {
      EXPECT_TRUE(reason == "camera lost" || reason == "camera stalled" || reason == "disk full" ||
                  reason == "write error" || reason == "queue full" || reason == "core not running" ||
                  reason == "clock step" || reason == "unknown");
    }
  }
  EXPECT_GE(recorded, 3000u) << "the seconds recorded before the client asked";
}

}  // namespace
}  // namespace tl::core
