// The camera plug-in with many cameras, through the real binary: the RTSP test
// source streams on 127.0.0.1, some cameras reach it through a fault proxy
// that freezes, drips, resets or restarts on demand, and the probe plug-in
// journals every frame with its camera id.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "support/fault_proxy.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

using std::chrono::seconds;
using namespace media_test;
using test::FaultProxy;
using Mode = FaultProxy::Mode;

// The test source at 10 fps: a frame interval of 100 ms, a key frame a second.
constexpr int kRate = 10;
constexpr long long kIntervalMs = 1000 / kRate;
const std::vector<std::string> kTenFps = {"-r", std::to_string(kRate), "-k", std::to_string(kRate), "-s", "320x240"};

// A server that accepts connections (the kernel completes them) and never
// reads or answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd_, 64), 0);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { close(fd_); }
  int port() const { return port_; }
  std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/test"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The largest step between consecutive frames' media times: a gap in what
// the recorder would record.
long long largestStep(const std::vector<Frame>& frames) {
  long long step = 0;
  for (size_t i = 1; i < frames.size(); ++i) step = std::max(step, frames[i].media - frames[i - 1].media);
  return step;
}

// Where the largest step is, for the failure message.
std::string describeStep(const std::vector<Frame>& frames) {
  size_t at = 0;
  for (size_t i = 1; i < frames.size(); ++i)
    if (frames[i].media - frames[i - 1].media > frames[at + 1].media - frames[at].media) at = i - 1;
  std::ostringstream text;
  for (size_t i = at >= 2 ? at - 2 : 0; i < std::min(frames.size(), at + 4); ++i)
    text << "frame " << i << " media " << frames[i].media << " wall " << frames[i].wall << "\n";
  return text.str();
}

// Frames of every healthy camera from before `from` to after `to` (wall
// clock), with no step of three frame intervals or more between them. (The
// test source's first frames come unevenly while its encoder starts: `from`
// is a second after that.)
void expectUnbroken(const std::map<unsigned, std::vector<Frame>>& cameras, const std::vector<unsigned>& healthy,
                    long long from, long long to) {
  for (unsigned id : healthy) {
    SCOPED_TRACE("camera " + std::to_string(id));
    ASSERT_TRUE(cameras.count(id));
    std::vector<Frame> frames;
    for (const auto& f : cameras.at(id))
      if (f.wall >= from - 1000) frames.push_back(f);
    ASSERT_FALSE(frames.empty());
    EXPECT_LT(frames.front().wall, from);
    EXPECT_GT(frames.back().wall, to);
    EXPECT_LT(largestStep(frames), 3 * kIntervalMs) << describeStep(frames);
  }
}

TEST(RtspcamCameras, OneCameraFrozenResetAndRestartedWhileTheOthersKeepTheirPace) {
  RtspSource source(0, kTenFps);
  Viewer viewer(source.url());
  FaultProxy steady(source.port()), faulty(source.port());
  const std::vector<CameraEntry> cameras = {
      {11, source.url()}, {12, steady.url()}, {13, faulty.url()}, {14, source.url()}};
  MediaRig rig(source.url(), 60, "", {}, true, manyCameras(cameras));
  const auto out = [&] { return rig.core().out(); };
  for (const auto& c : cameras)
    ASSERT_TRUE(test::eventually([&] { return receivingLines(out(), c.id) == 1; }, seconds(30))) << out();
  std::this_thread::sleep_for(seconds(1));
  const long long faultsBegin = nowMs();

  // Each fault, then the proxy passing again: the camera is lost once, and
  // comes back.
  const struct {
    Mode fault;
    std::string reason;  // of the lost line, when the fault has one of the plug-in's own
  } faults[] = {{Mode::freeze, "no frame for 2.0 s"}, {Mode::reset, ""}, {Mode::down, ""}};
  size_t round = 0;
  for (const auto& f : faults) {
    ++round;
    SCOPED_TRACE("round " + std::to_string(round));
    faulty.set(f.fault);
    ASSERT_TRUE(test::eventually([&] { return lostLines(out(), 13) == round; }, seconds(15))) << out();
    if (f.fault == Mode::down) std::this_thread::sleep_for(seconds(1));  // a try or two refused
    faulty.set(Mode::pass);
    ASSERT_TRUE(test::eventually([&] { return receivingLines(out(), 13) == round + 1; }, seconds(15))) << out();
    if (!f.reason.empty()) {
      EXPECT_NE(out().find("camera 13: " + faulty.url() + " lost: " + f.reason + "; retrying"), std::string::npos)
          << out();
    }
  }
  const long long faultsEnd = nowMs();
  std::this_thread::sleep_for(seconds(1));
  ASSERT_EQ(rig.stop(), 0);

  const std::string text = out();
  EXPECT_EQ(lostLines(text, 13), 3u) << "once per outage\n" << text;
  expectUnbroken(framesByCamera(rig.frames()), {11, 12, 14}, faultsBegin, faultsEnd);
  const auto summary = test::readSummary(rig.path("rtspcam.summary"));
  for (unsigned id : {11u, 12u, 14u}) {
    SCOPED_TRACE("camera " + std::to_string(id));
    EXPECT_EQ(lostLines(text, id), 0u) << text;
    const auto line = cameraSummary(summary, id);
    EXPECT_EQ(line.at("connections"), "1");
    EXPECT_EQ(line.at("outages"), "0");
    EXPECT_EQ(line.at("stalls"), "0");
    EXPECT_EQ(line.at("size"), "320x240");
  }
  const auto faultyLine = cameraSummary(summary, 13);
  EXPECT_EQ(faultyLine.at("connections"), "4");
  EXPECT_EQ(faultyLine.at("outages"), "3");
  EXPECT_EQ(faultyLine.at("stalls"), "1");
  // The totals are over every camera.
  EXPECT_EQ(summary.at("connections"), "7");
  EXPECT_EQ(summary.at("outages"), "3");
  long long frames = 0;
  for (const auto& c : cameras) frames += std::stoll(cameraSummary(summary, c.id).at("frames"));
  EXPECT_EQ(std::to_string(frames), summary.at("frames posted"));
}

TEST(RtspcamCameras, CamerasThatNeverAnswerAnswerSlowlyOrSendGarbageDelayNoOther) {
  RtspSource source(0, kTenFps);
  Viewer viewer(source.url());
  SilentServer silent;
  FaultProxy steady(source.port()), overUdp(source.port()), slow(source.port()), garbage(source.port()),
      gone(source.port());
  slow.set(Mode::drip);
  garbage.set(Mode::garbage);
  gone.set(Mode::down);
  const struct {
    unsigned id;
    std::string url;
    std::string reason;
  } faulty[] = {
      {22, silent.url(), "timed out: no answer within 5.0 s"},
      {23, slow.url(), "timed out: no answer within 5.0 s"},
      {24, garbage.url(), "Invalid data found when processing input"},
      {25, gone.url(), "Connection refused"},
  };
  // UDP is the cameras' default here: each camera but the last says tcp.
  std::vector<CameraEntry> cameras = {{21, source.url(), "tcp"}, {26, steady.url(), "tcp"}};
  for (const auto& f : faulty) cameras.push_back({f.id, f.url, "tcp"});
  cameras.push_back({27, overUdp.url()});
  MediaRig rig(source.url(), 60, "", {}, true, manyCameras(cameras, "udp"));
  const auto out = [&] { return rig.core().out(); };
  for (const auto& f : faulty)
    ASSERT_TRUE(test::eventually([&] { return lostLines(out(), f.id) > 0; }, seconds(20))) << out();
  const long long end = nowMs();
  std::this_thread::sleep_for(seconds(1));
  ASSERT_EQ(rig.stop(), 0);

  const std::string text = out();
  for (const auto& f : faulty) {
    SCOPED_TRACE("camera " + std::to_string(f.id));
    EXPECT_EQ(lostLines(text, f.id), 1u) << text;
    EXPECT_NE(text.find(cameraPrefix(f.id) + f.url + " lost: " + f.reason + "; retrying"), std::string::npos) << text;
  }
  // The healthy cameras' frames never paused while the others were
  // connecting in vain, from the moment they had settled.
  const auto frames = framesByCamera(rig.frames());
  long long settled = 0;
  for (unsigned id : {21u, 26u}) {
    ASSERT_TRUE(frames.count(id)) << id;
    settled = std::max(settled, frames.at(id).front().wall + 1000);
    EXPECT_EQ(lostLines(text, id), 0u) << text;
  }
  EXPECT_LT(settled, end - 2000) << "settled while the silent cameras were still waiting";
  expectUnbroken(frames, {21, 26}, settled, end);
  // Each camera's transport, as its SETUP asked for it.
  EXPECT_NE(steady.heard().find("Transport: RTP/AVP/TCP;"), std::string::npos) << steady.heard();
  EXPECT_EQ(steady.heard().find("RTP/AVP/UDP"), std::string::npos) << steady.heard();
  EXPECT_NE(overUdp.heard().find("Transport: RTP/AVP/UDP;"), std::string::npos) << overUdp.heard();
}

TEST(RtspcamCameras, CloseReturnsPromptlyWithEveryCameraConnecting) {
  SilentServer silent;
  FaultProxy holding(silent.port());  // counts the connections; nothing answers them
  holding.set(Mode::freeze);
  std::vector<CameraEntry> cameras;
  for (unsigned id = 1; id <= 8; ++id) cameras.push_back({id, holding.url()});
  MediaRig rig(holding.url(), 60, "", {}, false, manyCameras(cameras));
  ASSERT_TRUE(test::eventually([&] { return holding.accepted() >= 8; }, seconds(20))) << rig.core().out();
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(rig.stop(), 0) << rig.core().out();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, seconds(10));
  // The core's watchdog names a plug-in that holds up the shutdown for 3 s.
  const std::string text = rig.core().out();
  EXPECT_EQ(text.find("has been inside"), std::string::npos) << text;
  EXPECT_EQ(text.find("shutdown has waited"), std::string::npos) << text;
  const auto summary = test::readSummary(rig.path("rtspcam.summary"));
  for (const auto& c : cameras) EXPECT_EQ(cameraSummary(summary, c.id).at("connections"), "0") << c.id;
}

TEST(RtspcamCameras, DamagedDuplicateAndSurplusCameraElementsAreSkippedWithALine) {
  FaultProxy gone(0);
  gone.set(Mode::down);  // every camera taken is refused: it only has to run
  const std::string url = gone.url();
  // Each element, and why it is skipped ("" when it is taken).
  const std::vector<std::pair<std::string, std::string>> elements = {
      {"<camera id=\"1\" url=\"" + url + "?first\"/>", ""},
      {"<camera url=\"" + url + "\"/>", "it has no id"},
      {"<camera id=\"4294967296\" url=\"" + url + "\"/>", "its id is not a number from 0 to 4294967295"},
      {"<camera id=\"-3\" url=\"" + url + "\"/>", "its id is not a number from 0 to 4294967295"},
      {"<camera id=\"5\"/>", "it has no url"},
      {"<camera id=\"6\" url=\"http://admin:Secret6@127.0.0.1/\"/>",
       "its url is not an rtsp:// or rtsps:// address of at most 1024 characters"},
      {"<camera id=\"7\" url=\"" + url + "?token=Secret7&bogus;\"/>",
       "its url is not an rtsp:// or rtsps:// address of at most 1024 characters"},
      {"<camera id=\"8\" url=\"rtsp://127.0.0.1/" + std::string(1100, 'a') + "\"/>",
       "its url is not an rtsp:// or rtsps:// address of at most 1024 characters"},
      {"<camera id=\"9\" url=\"" + url + "\" transport=\"sctp\"/>", "its transport is neither tcp nor udp"},
      {"<camera id=\"10\" url=" + url + "/>", "the element is not well formed"},
      {"<camera id=\"1\" url=\"" + url + "?second\"/>", "camera 1 is an earlier element's"},
      {"<!-- <camera id=\"99\" url=\"" + url + "\"/> -->", ""},
      {"<camera\tid='4294967295'\n  url=\"" + url + "?a=1&amp;b=2\" transport=\"udp\" />", ""},
  };
  std::string xml = "<?xml version=\"1.0\"?>\n<rtspcam transport=\"udp\">\n";
  for (const auto& [element, why] : elements) xml += "  " + element + "\n";
  // 62 more cameras fill the 64; three after them are ignored.
  for (unsigned id = 1000; id < 1065; ++id)
    xml += "  <camera id=\"" + std::to_string(id) + "\" url=\"" + url + "\"/>\n";
  xml += "</rtspcam>\n";
  MediaRig rig(url, 60, "", {}, false, xml);
  const auto out = [&] { return rig.core().out(); };
  ASSERT_TRUE(test::eventually([&] { return linesWith(out(), " lost: ").size() >= 64; }, seconds(30))) << out();
  ASSERT_EQ(rig.stop(), 0);

  const std::string text = out();
  size_t element = 0;
  for (const auto& [tag, why] : elements) {
    if (tag.rfind("<!--", 0) == 0) continue;
    ++element;
    SCOPED_TRACE(tag.substr(0, 80));
    const std::string line = "rtspcam.xml: camera element " + std::to_string(element) + " skipped: ";
    EXPECT_EQ(occurrences(text, line), why.empty() ? 0u : 1u) << text;
    if (!why.empty()) {
      EXPECT_EQ(occurrences(text, line + why), 1u) << text;
    }
  }
  EXPECT_EQ(occurrences(text,
                        "rtspcam.xml: more than 64 cameras; the first 64 are used, 3 camera elements after "
                        "them ignored"),
            1u)
      << text;
  EXPECT_EQ(text.find("Secret"), std::string::npos) << "no value of the file is quoted\n" << text;

  // The cameras taken, in the order of the settings; the first of two with
  // one id wins.
  std::vector<unsigned> taken = {1, 4294967295u};
  for (unsigned id = 1000; id < 1062; ++id) taken.push_back(id);
  std::vector<unsigned> summarized;
  std::istringstream summary(test::readWholeFile(rig.path("rtspcam.summary")));
  for (std::string line; std::getline(summary, line);) {
    unsigned id = 0;
    if (std::sscanf(line.c_str(), "camera %u:", &id) == 1) summarized.push_back(id);
  }
  EXPECT_EQ(summarized, taken);
  EXPECT_NE(text.find("camera 1: " + url + "?first lost: "), std::string::npos) << text;
  EXPECT_EQ(text.find("?second"), std::string::npos) << text;
  EXPECT_NE(text.find("camera 4294967295: " + url + "?a=1&b=2 lost: "), std::string::npos) << text;
}

}  // namespace
}  // namespace tl::core
