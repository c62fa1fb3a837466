// The log step of event submission, the line writer and its sinks.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <ctime>
#include <string>

using namespace std::string_view_literals;

#include "events/data_block.h"
#include "log/log.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

using test::ScopedCore;
using test::StdoutCapture;

// `text` must outlive the event: tests pass literals.
LogEvt logEvent(uint64_t source, int32_t level, std::string_view text) {
  LogEvt e;
  e.source = source;
  e.param = static_cast<uint32_t>(level);
  e.data = const_cast<char*>(text.data());
  e.dataLength = static_cast<uint32_t>(text.size());
  return e;
}

// Posts one log event and returns what reached standard output.
std::string written(DvrCore& core, EventParms e, uint32_t* result = nullptr) {
  StdoutCapture capture;
  const uint32_t r = core.postEvent(e);
  if (result != nullptr) *result = r;
  return capture.text();
}

TEST(LogLine, IsColourTimeMillisTagColourTagResetText) {
  ScopedCore core;
  // The time is sampled before posting, so the printed time of day can only match it or run
  // slightly later.
  const std::time_t before = std::time(nullptr);
  // The text ends in "\r\n" and a NUL that the sv literal counts in its size, but the expected
  // line ends in a single "\n". The trailing CR, LF and NUL are trimmed before the writer adds its
  // own newline. Level 25 picks green.
  const auto line = written(*core, logEvent(DVR_ADDRESS_CORE, 25, "hello world\r\n\0"sv));
  // colour, HH:MM:SS, '.', three digits of milliseconds, tag colour, ' ', tag, reset, ' ', text
  const std::string colour = "\x1b[32m", rest = "\x1b[36m core\x1b[0m hello world\n";
  // The 12 characters are "HH:MM:SS.mmm": eight for the time, one for the dot and three for the
  // milliseconds.
  ASSERT_EQ(line.size(), colour.size() + 12 + rest.size()) << line;
  EXPECT_EQ(line.substr(0, colour.size()), colour);
  EXPECT_EQ(line.substr(colour.size() + 12), rest);
  const std::string time = line.substr(colour.size(), 12);
  // Positions 2, 5 and 8 are the separators checked below, and every other position of the 12 must
  // be a digit.
  for (size_t i : {0u, 1u, 3u, 4u, 6u, 7u, 9u, 10u, 11u}) EXPECT_TRUE(std::isdigit(time[i])) << time;
  EXPECT_EQ(time[2], ':');
  EXPECT_EQ(time[5], ':');
  EXPECT_EQ(time[8], '.');
  std::tm local{};
  localtime_r(&before, &local);
  // Converts the printed clock to seconds since midnight. For example, "13:05:09" gives 13*3600 +
  // 5*60 + 9 = 47109.
  const int seconds = std::stoi(time.substr(0, 2)) * 3600 + std::stoi(time.substr(3, 2)) * 60 + std::stoi(time.substr(6, 2));
  const int expected = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  // Adding 86400 before the modulo keeps the difference non-negative across midnight. A printed
  // 00:00:01 against an expected 23:59:59 gives (1 - 86399 + 86400) % 86400 = 2, which still
  // passes.
  EXPECT_LE((seconds - expected + 86400) % 86400, 2) << "local time of day";
}

TEST(LogLine, ColourFollowsTheLevelBand) {
  struct Case {
    int32_t level;
    const char* colour;
  } cases[] = {
      {0, "\x1b[38;5;248m"},  {24, "\x1b[38;5;248m"}, {25, "\x1b[32m"},
      {49, "\x1b[32m"},       {50, "\x1b[38;5;227m"}, {74, "\x1b[38;5;227m"},
      {75, "\x1b[38;5;196m"}, {99, "\x1b[38;5;196m"}, {100, "\x1b[38;5;37m\x1b[38;5;1m"},
      {150, "\x1b[38;5;37m\x1b[38;5;1m"},
  };
  // Each case gets a fresh core so that no setting carries over. The bands are 25 wide and are
  // checked at both edges: 0–24 is 248, 25–49 is 32, 50–74 is 227, 75–99 is 196, and 100 and above
  // is a pair of codes.
  for (const auto& c : cases) {
    ScopedCore core;
    // Sets producer 0's threshold to 0, so every level in the table, including those under the
    // default 25, is at or above it.
    core->log().setLevel(0, 0);
    StdoutCapture capture;
    core->writeLogLine(0, c.level, "x", 1);
    const auto line = capture.text();
    // rfind with position 0 can only match at the start, so this is a starts-with test.
    EXPECT_EQ(line.rfind(c.colour, 0), 0u) << c.level << ": " << line;
    // Producer 0 is tagged "core" whatever the level, and the 12 time characters sit between the
    // colour and the tag.
    EXPECT_EQ(line.substr(std::strlen(c.colour) + 12), "\x1b[36m core\x1b[0m x\n") << c.level;
  }
}

TEST(LogLine, TagsNameTheProducer) {
  ScopedCore core;
  // Names producer 5. Untagged producers are printed as "PI" plus their id in lowercase hex.
  core->log().setTag(5, "logpi");
  // The producer id is the upper 16 bits of the source, so 0x002a0000 gives 0x2a, printed as
  // "PI2a".
  EXPECT_THAT(written(*core, logEvent(0x002a0000, 30, "a")), ::testing::EndsWith("\x1b[36m PI2a\x1b[0m a\n"));
  // 0x80050000 still resolves to id 5's tag, so the top bit does not take part in the tag lookup.
  EXPECT_THAT(written(*core, logEvent(0x80050000, 30, "b")), ::testing::EndsWith("\x1b[36m logpi\x1b[0m b\n"));
  EXPECT_THAT(written(*core, logEvent(0x00000000, 30, "c")), ::testing::EndsWith("\x1b[36m core\x1b[0m c\n"));
}

TEST(LogStep, ThresholdsFilterWritingAndQueueing) {
  struct Case {
    int32_t configured;  // the producer's logLevels entry
    int32_t level;
    bool passes;
  } cases[] = {
      {-1, 24, false}, {-1, 25, true}, {-7, 25, true}, {0, 0, true}, {0, -1, false},
      {60, 59, false}, {60, 60, true}, {100, 99, false}, {100, 2000, true},
  };
  // A level passes when it is at or above the configured entry. Any negative entry (-1 or -7)
  // behaves as the default 25, so 24 fails and 25 passes. With 0, level -1 fails, and 2000 passes
  // 100.
  for (const auto& c : cases) {
    ScopedCore core;
    core->log().setLevel(0x11, c.configured);
    // Seeded with a non-zero value so the check sees postEvent's real return, which is 0 whether
    // or not the line passes.
    uint32_t result = 99;
    const auto out = written(*core, logEvent(0x00110000, c.level, "msg"), &result);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(!out.empty(), c.passes) << c.configured << "/" << c.level;
    // The same threshold decides queueing: a filtered line is neither written nor queued.
    EXPECT_EQ(TestPeer::queue(*core).size(), c.passes ? 1u : 0u) << c.configured << "/" << c.level;
  }
}

TEST(LogStep, WhatIsWrittenAndWhatIsRouted) {
  struct Case {
    const char* what;
    EventParms event;
    bool writes;
    bool queued;
  };
  auto noText = logEvent(0x00030000, 90, "xml");
  noText.flags = DVR_FLAG_LIVE | DVR_FLAG_XML_PAYLOAD;
  auto variant = logEvent(0x00030000, 90, "variant");
  variant.kind |= DVR_KIND_VARIANT;  // counts as level 0: below the default threshold
  auto stored = logEvent(0x00030000, 0, "stored");
  stored.flags = DVR_FLAG_STORED | DVR_FLAG_XML_PAYLOAD;
  auto empty = logEvent(0x00030000, 90, "");
  // A lone "\n" trims to nothing and writes no line, yet it is still queued. XML payloads and
  // stored events are queued but never printed. Empty data is dropped entirely.
  Case cases[] = {
      {"newline only", logEvent(0x00030000, 90, "\n"), false, true},
      {"no text payload", noText, false, true},
      {"variant bit", variant, false, false},
      {"stored", stored, false, true},
      {"no data", empty, false, false},
  };
  for (auto& c : cases) {
    ScopedCore core;
    uint32_t result = 99;
    EXPECT_EQ(written(*core, c.event, &result).empty(), !c.writes) << c.what;
    EXPECT_EQ(result, 0u) << c.what;
    EXPECT_EQ(TestPeer::queue(*core).size(), c.queued ? 1u : 0u) << c.what;
  }
}

TEST(LogStep, AfterStopLinesAreStillWrittenButNotQueued) {
  ScopedCore core;
  // After the stop, postEvent returns 1. A level-50 line is still printed, level 10 stays under
  // the default 25, and neither is queued.
  core->RequestStop();
  uint32_t result = 0;
  EXPECT_FALSE(written(*core, logEvent(0x00030000, 50, "late"), &result).empty());
  EXPECT_EQ(result, 1u);
  EXPECT_TRUE(written(*core, logEvent(0x00030000, 10, "dropped"), &result).empty());
  EXPECT_EQ(result, 1u);
  EXPECT_TRUE((TestPeer::queue(*core).size() == 0));
}

TEST(LogMessage, FormatsWithGroupingAndSkipsWhatTheCoreDoesNotLog) {
  ScopedCore core;
  {
    StdoutCapture capture;
    // "{:L}" groups through the number locale, so 1234567 becomes "1,234,567", and "{:02x}" of
    // 0x2a becomes "2a".
    logMessage(50, "queue {:L} id {:02x}", 1234567, 0x2a);
    logMessage(24, "below the default threshold");
    logMessage(25, "{}", "");  // empty: nothing to write or route
    const auto out = capture.text();
    EXPECT_THAT(out, ::testing::EndsWith("\x1b[36m core\x1b[0m queue 1,234,567 id 2a\n"));
    EXPECT_EQ(out.find("below"), std::string::npos);
  }
  // Only the level-50 message was routed: the level-24 one was filtered and the empty one skipped.
  ASSERT_EQ(TestPeer::queue(*core).size(), 1u);
  // Assigned by value, so the fields below are read from a copy of the first queued event.
  const EventParms e = TestPeer::queue(*core).snapshot().front();
  EXPECT_EQ(e.kind, DVR_KIND_LOG);
  EXPECT_EQ(e.flags, 0x1000002u);
  EXPECT_EQ(e.source, DVR_ADDRESS_CORE);
  EXPECT_EQ(e.destination, 0u);
  EXPECT_EQ(e.param, 50u);
  EXPECT_EQ(e.size, 224u);
  EXPECT_EQ(e.infoSize, 168u);
}

TEST(LogLine, BackgroundWritesNoConsoleLines) {
  ScopedCore core;
  // Console lines stop, but routing goes on, as the queue check shows.
  core->log().enterBackground();
  EXPECT_EQ(written(*core, logEvent(DVR_ADDRESS_CORE, 75, "quiet")), "");
  EXPECT_EQ(TestPeer::queue(*core).size(), 1u) << "still routed";
}

TEST(LogLine, AFailedWriteRaisesAndReleasesTheMutex) {
  ScopedCore core;
  // Flushes earlier buffered output to the real stdout before descriptor 1 is swapped.
  std::fflush(stdout);
  // Kept so that stdout can be restored afterwards.
  const int saved = dup(STDOUT_FILENO);
  int closedPipe[2];
  ASSERT_EQ(pipe(closedPipe), 0);
  close(closedPipe[1]);
  const int readOnly = closedPipe[0];  // writing to the read end fails with EBADF
  dup2(readOnly, STDOUT_FILENO);
  try {
    core->writeLogLine(0, 50, "lost", 4);
    ADD_FAILURE() << "no error raised";
  } catch (const std::system_error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("cannot write to file"));
  }
  // Writing to the same broken descriptor must not throw here, or the test would end before stdout
  // is restored.
  logMessage(50, "the core's own log call does not throw");
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(readOnly);
  // tryLock succeeding shows that the throw left the log mutex unlocked. The unlock hands it back
  // to the core.
  EXPECT_TRUE(TestPeer::logMutex(core->log()).tryLock());
  TestPeer::logMutex(core->log()).unlock();
}

// The system log is reached through /dev/log. A child process with a mount
// namespace of its own puts a datagram socket there and reads what arrives.
TEST(LogLine, LevelsAbove99AreCopiedToTheSystemLogAsCritical) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // In the child, each failing step exits with its own code (10 to 16), which the parent's EXPECT
  // reports.
  if (child == 0) {
    auto fail = [](int code) { _exit(code); };
    if (unshare(CLONE_NEWNS) != 0) fail(10);
    // Making the whole tree private keeps the tmpfs mounted next from reaching the parent's /dev.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(11);
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) fail(12);
    const int sink = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    if (bind(sink, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail(13);
    // Drops any connection syslog already holds, so the next message connects to the new socket.
    closelog();
    const int null = open("/proc/self/fd/1", O_WRONLY);  // keep lines out of the way
    (void)null;
    DvrCore child_core("/nonexistent/dvrcore");
    child_core.log().enterBackground();
    // The length 12 includes the trailing newline. Levels 150 and 100 are above 99 and are copied;
    // 99 is not.
    child_core.writeLogLine(0, 150, "disk failed\n", 12);
    child_core.writeLogLine(0, 99, "not critical", 12);
    child_core.writeLogLine(0, 100, "second\r\n", 8);
    char buffer[512];
    std::string got[2];
    for (auto& g : got) {
      // All three writes have already returned, so a non-blocking read either finds a datagram or
      // fails at once.
      const ssize_t n = recv(sink, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) fail(14);
      g.assign(buffer, static_cast<size_t>(n));
    }
    if (recv(sink, buffer, sizeof buffer, MSG_DONTWAIT) > 0) fail(15);  // level 99 is not copied
    // <10> is LOG_USER | LOG_CRIT; the text comes last, trimmed.
    const bool ok = got[0].rfind("<10>", 0) == 0 && got[0].size() >= 11 &&
                    got[0].compare(got[0].size() - 11, 11, "disk failed") == 0 && got[1].rfind("<10>", 0) == 0 &&
                    got[1].compare(got[1].size() - 6, 6, "second") == 0;
    // _exit leaves without running the exit handlers and test teardown inherited from the parent.
    _exit(ok ? 0 : 16);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tl::core
