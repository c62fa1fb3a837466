// The camera URL as rtspcam logs and writes it: every credential form masked,
// everything else as it stands.
#include "rtspcam_url.h"

#include <gtest/gtest.h>

namespace {

TEST(RtspcamUrl, EveryCredentialFormIsMaskedAndNothingElse) {
  const struct {
    const char* url;
    const char* shown;
  } kCases[] = {
      {"rtsp://127.0.0.1:8554/test", "rtsp://127.0.0.1:8554/test"},
      {"rtsp://cam/live?channel=1&subtype=0", "rtsp://cam/live?channel=1&subtype=0"},
      {"rtsp://admin@cam/live", "rtsp://admin@cam/live"},  // a user name alone
      {"rtsp://admin:pw@cam/live", "rtsp://admin:***@cam/live"},
      {"rtsp://admin:p/w@cam/live", "rtsp://admin:***@cam/live"},  // an unescaped '/' in the password
      {"rtsp://admin:pw@cam", "rtsp://admin:***@cam"},
      {"rtsp://cam/live?user=admin&password=s1", "rtsp://cam/live?user=admin&password=***"},
      {"rtsp://cam/live?password=s1&channel=1", "rtsp://cam/live?password=***&channel=1"},
      {"rtsp://cam/live?PassWord=s1", "rtsp://cam/live?PassWord=***"},
      {"rtsp://cam/live?pass=s1&pwd=s2&passwd=s3", "rtsp://cam/live?pass=***&pwd=***&passwd=***"},
      {"rtsp://cam/live?TOKEN=s1&Auth=s2", "rtsp://cam/live?TOKEN=***&Auth=***"},
      {"rtsp://cam/live?access_token=s1&client_secret=s2&key=s3",
       "rtsp://cam/live?access_token=***&client_secret=***&key=***"},
      {"rtsp://cam/live;user=admin;password=s1", "rtsp://cam/live;user=admin;password=***"},
      {"rtsp://cam/live?password=s1#frag", "rtsp://cam/live?password=***#frag"},
      {"rtsp://cam/live?password=&channel=1", "rtsp://cam/live?password=&channel=1"},  // nothing to hide
      {"rtsp://cam/live?password=a=b&x=1", "rtsp://cam/live?password=***&x=1"},
      {"rtsp://admin:pw@cam:554/live?user=admin&pwd=s1", "rtsp://admin:***@cam:554/live?user=admin&pwd=***"},
      {"rtsps://u:pw@cam/live?token=abc", "rtsps://u:***@cam/live?token=***"},
  };
  for (const auto& c : kCases) EXPECT_EQ(rtspcam::loggableUrl(c.url), c.shown) << c.url;
}

}  // namespace
