// The RTSP test source as the demo and the benchmark use it: with -n it serves
// /cam1 .. /camN beside /test, each a picture of its own, and says where on
// standard output; a bad count is refused.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "examples/media_rig.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr int kThumbWidth = 64, kThumbHeight = 48;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> list;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) list.push_back(line);
  return list;
}

// The first picture of each stream, decoded and scaled down to grey levels;
// the streams are read at the same time.
std::vector<std::string> thumbnails(const std::vector<std::string>& urls, const std::string& dir) {
  std::vector<std::unique_ptr<test::CoreProcess>> readers;
  for (const auto& url : urls)
    readers.push_back(std::make_unique<test::CoreProcess>(
        std::vector<std::string>{"-v", "error", "-rtsp_transport", "tcp", "-i", url, "-frames:v", "1", "-vf",
                                 "scale=" + std::to_string(kThumbWidth) + ":" + std::to_string(kThumbHeight), "-f",
                                 "rawvideo", "-pix_fmt", "gray", "-"},
        "/usr/bin/ffmpeg", dir + "/" + std::to_string(readers.size())));
  std::vector<std::string> pictures;
  for (size_t i = 0; i < urls.size(); ++i) {
    EXPECT_EQ(readers[i]->wait(seconds(30)), 0) << urls[i] << ": " << readers[i]->err();
    pictures.push_back(readers[i]->out());
  }
  return pictures;
}

// Mean absolute difference of two thumbnails, in grey levels.
double difference(const std::string& a, const std::string& b) {
  long sum = 0;
  for (size_t i = 0; i < a.size(); ++i)
    sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) - static_cast<unsigned char>(b[i]));
  return static_cast<double>(sum) / static_cast<double>(a.size());
}

TEST(RtspTestSource, ServesEachCameraAPictureOfItsOwnAndNoMore) {
  const std::string dir = test::makeTempDir();
  {
    test::CoreProcess source({"-p", "0", "-n", "4", "-r", "10", "-k", "10", "-s", "320x240"}, RTSP_TESTSRC_BINARY,
                             dir);
    ASSERT_TRUE(test::eventually([&] { return lines(source.out()).size() >= 5; }, seconds(30))) << source.err();
    const std::vector<std::string> urls = lines(source.out());
    ASSERT_EQ(urls.size(), 5u) << source.out();
    // The first line stays the /test URL; the cameras follow, in order, on the same port.
    ASSERT_EQ(urls[0].rfind("rtsp://127.0.0.1:", 0), 0u) << urls[0];
    const std::string base = urls[0].substr(0, urls[0].size() - std::string("/test").size());
    EXPECT_EQ(urls[0], base + "/test");
    for (int n = 1; n <= 4; ++n) EXPECT_EQ(urls[n], base + "/cam" + std::to_string(n));

    for (size_t i = 0; i < urls.size(); ++i) fs::create_directory(dir + "/" + std::to_string(i));
    const std::vector<std::string> pictures = thumbnails(urls, dir);
    for (size_t i = 0; i < urls.size(); ++i)
      ASSERT_EQ(pictures[i].size(), static_cast<size_t>(kThumbWidth * kThumbHeight)) << urls[i];
    // A person tells every camera from every other one, and from /test.
    for (size_t i = 0; i < pictures.size(); ++i)
      for (size_t j = i + 1; j < pictures.size(); ++j)
        EXPECT_GT(difference(pictures[i], pictures[j]), 8.0) << urls[i] << " looks like " << urls[j];

    // A camera beyond the count is not served.
    test::CoreProcess beyond({"-v", "error", "-rtsp_transport", "tcp", "-i", base + "/cam5"}, "/usr/bin/ffprobe", dir);
    EXPECT_NE(beyond.wait(seconds(30)), 0);

    kill(source.pid(), SIGTERM);
    EXPECT_EQ(source.wait(seconds(10)), 0) << source.err();
  }
  fs::remove_all(dir);
}

// The benchmark points many cameras at one mount; each that connects must
// leave the streams of those already watching whole. The camera plug-in, which
// stamps frames as they arrive, counts what one of them gets while others join.
TEST(RtspTestSource, ClientsJoiningAMountLeaveTheStreamOfThoseWatchingWhole) {
  using media_test::kFps;
  media_test::RtspSource source;
  media_test::MediaRig rig(source.url(), 60, "", {}, true);
  ASSERT_TRUE(test::eventually([&] { return rig.frames().size() >= kFps; }, seconds(30))) << rig.core().out();
  const long long from = rig.frames().back().wall;

  const std::string dir = test::makeTempDir();
  std::vector<std::unique_ptr<test::CoreProcess>> joining;
  for (int i = 0; i < 6; ++i) {
    fs::create_directory(dir + "/" + std::to_string(i));
    joining.push_back(std::make_unique<test::CoreProcess>(
        std::vector<std::string>{"-v", "error", "-rtsp_transport", "tcp", "-i", source.url(), "-frames:v", "5", "-f",
                                 "null", "-"},
        "/usr/bin/ffmpeg", dir + "/" + std::to_string(i)));
  }
  for (auto& client : joining) EXPECT_EQ(client->wait(seconds(30)), 0) << client->err();
  joining.clear();
  fs::remove_all(dir);
  const size_t before = rig.frames().size();
  ASSERT_TRUE(test::eventually([&] { return rig.frames().size() >= before + kFps; }, seconds(30)));
  ASSERT_EQ(rig.stop(), 0);

  const auto frames = rig.frames();
  const long long to = frames.back().wall;
  const long received = std::count_if(frames.begin(), frames.end(),
                                      [&](const media_test::Frame& f) { return f.wall > from && f.wall <= to; });
  const long due = (to - from) * kFps / 1000;
  // Each restart of the shared pipeline cost every watcher a few frames.
  EXPECT_LE(due - received, 1) << received << " frames arrived in " << (to - from) << " ms while 6 clients joined";
}

TEST(RtspTestSource, RefusesACameraCountOutOfRangeWithTheUsage) {
  const std::string dir = test::makeTempDir();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-n", "65"}, {"-n", "-1"}, {"-n", "4x"}, {"-n", ""}, {"-n"}}) {
    test::CoreProcess source(args, RTSP_TESTSRC_BINARY, dir);
    EXPECT_EQ(source.wait(seconds(10)), 64) << args.back();
    EXPECT_NE(source.err().find("-n COUNT"), std::string::npos) << source.err();
    EXPECT_EQ(source.out(), "");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tl::core
