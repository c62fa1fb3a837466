// The SDK's post helpers against a real core: each helper's record goes in
// through the plug-ins' own entry (dvrCorePostEvent) and must be taken as what
// it is meant to be: queued as the poster's, written under its log id, counted
// as a request, honoured as the keeper's decref. A helper that left a field as
// a typed view leaves it (source 0) or set one it must not (a destination, the
// live flag on a result) fails here even where the example plug-ins, which
// all have an id, would not notice.
#include <dvrcore/plugin_util.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

#include "base/stats_counters.h"
#include "events/data_block.h"
#include "events/post_event.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

using ::testing::EndsWith;
using ::testing::IsEmpty;

constexpr uint64_t kOwn = 0x00050000;     // a plug-in with id 5
constexpr uint64_t kOther = 0x000C0000;   // another one, id 0x0c
constexpr uint64_t kSearch = kOwn | 0x77;  // kOwn's search with identity 0x50077

std::string textOf(const EventParms& e) { return {static_cast<const char*>(e.data), e.dataLength}; }

// Formats into an 8-byte buffer of the caller's, as dvr_post_logv is meant for.
uint32_t postCutLine(const char* format, ...) {
  char buffer[8];
  va_list args;
  va_start(args, format);
  const uint32_t result = dvr_post_logv(dvrCorePostEvent, kOwn, 50, buffer, sizeof buffer, format, args);
  va_end(args);
  return result;
}

// A block the plug-in `own` kept from a delivery, as the dispatcher leaves it:
// the plug-in's reference is the only one.
void* blockKeptBy(uint64_t own) {
  void* block = allocateBlock(16);
  retainData(block, 0);
  beginDelivery(block, holderOf(own));
  endDelivery(block, holderOf(own), true);
  releaseData(block, 0);
  return block;
}

TEST(PluginUtil, EachHelpersPostIsTakenByTheCoreAsMeant) {
  test::ScopedCore core;
  const PostEventFn post = dvrCorePostEvent;
  uint64_t requestsBefore = 0;
  uint32_t blocksBefore = 0;
  void* kept = nullptr;
  uint8_t frame[32] = {};
  // Keeps a block for `own`, then gives it back with the helper.
  const auto keepThenDecref = [&](uint64_t own) {
    return [&, own] {
      kept = blockKeptBy(own);
      blocksBefore = refBlockCount.load();
      return dvr_post_decref(post, own, kept);
    };
  };
  // A decref the core honoured frees the kept block and clears its holder's count.
  const auto releasedBy = [&](uint64_t own) {
    return [&, own](const std::string&, const std::vector<EventParms>&) {
      const uint32_t logId = dvr_log_id_of(own);
      EXPECT_EQ(refsHeld[logId].load(), 0u) << "the kept block is still counted against its keeper";
      EXPECT_EQ(refBlockCount.load(), blocksBefore - 1) << "the kept block was not freed";
      if (refsHeld[logId].load() != 0) releaseDataChecked(kept, holderOf(own));  // no leak into later tests
    };
  };

  struct Case {
    const char* what;
    std::function<uint32_t()> post;
    uint32_t result;
    // What the core made of it: its console output and the records it queued.
    std::function<void(const std::string& out, const std::vector<EventParms>& queued)> check;
  } cases[] = {
      {"an event of the plug-in is queued as its own, addressed to nobody",
       [&] {
         EventParms e;
         dvr_event_from(&e, DVR_KIND_ALARM, DVR_FLAG_LIVE | DVR_FLAG_XML_PAYLOAD, kOwn);
         return static_cast<uint32_t>(post(&e));
       },
       DVR_POST_OK,
       [](const std::string&, const std::vector<EventParms>& queued) {
         ASSERT_EQ(queued.size(), 1u);
         const EventParms& e = queued[0];
         EXPECT_EQ(e.size, DVR_EVENT_SIZE);
         EXPECT_EQ(e.version, DVR_EVENT_VERSION);
         EXPECT_EQ(e.infoSize, DVR_EVENT_INFO_SIZE);
         EXPECT_EQ(e.infoVersion, DVR_EVENT_INFO_VERSION);
         EXPECT_EQ(e.source, kOwn);
         EXPECT_EQ(e.destination, 0u);
         EXPECT_EQ(e.kind, DVR_KIND_ALARM);
         EXPECT_EQ(e.flags, DVR_FLAG_LIVE | DVR_FLAG_XML_PAYLOAD);
       }},
      {"a log line is written and queued under the poster's log id, at its level",
       [&] { return dvr_post_logf(post, kOwn, 50, "util %d of %s", 7, "9"); },
       DVR_POST_OK,
       [](const std::string& out, const std::vector<EventParms>& queued) {
         EXPECT_THAT(out, EndsWith(" PI05\x1b[0m util 7 of 9\n"));
         ASSERT_EQ(queued.size(), 1u);
         const EventParms& e = queued[0];
         EXPECT_EQ(e.source, kOwn);
         EXPECT_EQ(e.destination, 0u);
         EXPECT_EQ(e.kind, DVR_KIND_LOG);
         EXPECT_EQ(e.flags, DVR_FLAG_LIVE | DVR_FLAG_TEXT_PAYLOAD);
         EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(e.param)), 50);
         EXPECT_EQ(textOf(e), "util 7 of 9") << "no terminating NUL is posted";
       }},
      {"a line longer than the caller's buffer is posted cut, without its NUL",
       [&] { return postCutLine("%s", "abcdefghij"); },
       DVR_POST_OK,
       [](const std::string& out, const std::vector<EventParms>& queued) {
         EXPECT_THAT(out, EndsWith(" PI05\x1b[0m abcdefg\n"));
         ASSERT_EQ(queued.size(), 1u);
         EXPECT_EQ(textOf(queued[0]), "abcdefg");
       }},
      {"a decref from a plug-in with an id releases the block it kept", keepThenDecref(kOwn), DVR_POST_OK,
       releasedBy(kOwn)},
      {"a decref from a plug-in without an id releases the block it kept", keepThenDecref(DVR_ADDRESS_CORE),
       DVR_POST_OK, releasedBy(DVR_ADDRESS_CORE)},
      {"a search request is taken as a request, not queued as an event",
       [&] {
         requestsBefore = statsCounters.searchRequests.load();
         return dvr_post_search_request(post, kSearch, DVR_KIND_VIDEO, "find", 4);
       },
       DVR_POST_OK,
       [&](const std::string&, const std::vector<EventParms>& queued) {
         EXPECT_EQ(statsCounters.searchRequests.load(), requestsBefore + 1);
         EXPECT_THAT(queued, IsEmpty());
       }},
      {"a cancel is seen by the query of that search alone",
       [&] { return dvr_post_cancel(post, kOwn, kSearch); },
       DVR_POST_OK,
       [&](const std::string&, const std::vector<EventParms>& queued) {
         EXPECT_EQ(dvr_search_cancelled(post, kOther, kSearch), 1);
         EXPECT_EQ(dvr_search_cancelled(post, kOther, kSearch + 1), 0);
         EXPECT_THAT(queued, IsEmpty());
       }},
      // With the live flag left on, live video would be dropped (5) while
      // memory is short before the core even looked at the thread.
      {"a result posted off a search thread is refused, not dropped as live video",
       [&] {
         TestPeer::setThrottling(*core, true);
         EventParms result;
         dvr_event_from(&result, DVR_KIND_VIDEO, DVR_FLAG_LIVE, 0);
         result.data = frame;
         result.dataLength = sizeof frame;
         const uint32_t answer = dvr_post_search_result(post, kOther, kSearch + 2, &result);
         TestPeer::setThrottling(*core, false);
         EXPECT_EQ(result.source, kOther);
         EXPECT_EQ(result.destination, kSearch + 2);
         EXPECT_EQ(result.flags, DVR_FLAG_STORED);
         return answer;
       },
       DVR_POST_REFUSED,
       [](const std::string&, const std::vector<EventParms>& queued) { EXPECT_THAT(queued, IsEmpty()); }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::StdoutCapture capture;
    const uint32_t result = c.post();
    const std::string out = capture.text();
    EXPECT_EQ(result, c.result);
    const std::vector<EventParms> queued = TestPeer::queue(*core).takeAll();
    c.check(out, queued);
    for (const EventParms& e : queued) releaseData(e.data, 0);  // the queue's references, now ours
  }
}

}  // namespace
}  // namespace tl::core
