// Event submission, the queue and the reference accounting of data blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "events/data_block.h"
#include "events/dispatcher.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

using test::ScopedCore;
using test::StdoutCapture;

// A source address whose holder id is 5: decrefs posted from it give back the references counted
// in refsHeld[5], the same holder that retainData(block, 5) adds to.
constexpr uint64_t kPlugin5 = 0x00050000;

// The record points at the caller's string without copying it, so the string must outlive the
// post; the const_cast only fits the non-const data field, since postEvent copies the bytes.
AlarmEvt alarmWith(const std::string& text, uint64_t source = kPlugin5) {
  AlarmEvt e;
  e.source = source;
  e.data = const_cast<char*>(text.data());
  e.dataLength = static_cast<uint32_t>(text.size());
  return e;
}

// The block counters are process-wide, so SetUp refuses to run on top of blocks leaked by an
// earlier test; each test gets a fresh core through ScopedCore.
class EventQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(refBlockCount.load(), 0u) << "blocks left over from an earlier test"; }
  RecordQueue& queued() { return TestPeer::records(*core); }
  ScopedCore core;
};

TEST_F(EventQueueTest, QueueingCopiesTheDataOnceIntoACountedBlock) {
  std::string payload = "<alarm id=\"3\"/>";
  auto e = alarmWith(payload);
  ASSERT_EQ(core->postEvent(e), 0u);

  ASSERT_EQ(queued().size(), 1u);
  const EventParms& q = queued().front();
  EXPECT_NE(q.data, e.data) << "the queue holds the core's copy, not the poster's buffer";
  EXPECT_EQ(q.dataLength, payload.size());
  EXPECT_EQ(std::memcmp(q.data, payload.data(), payload.size()), 0);
  // Compares the two records byte for byte from offset 24 to 224, the range the message names as
  // the fields after the data pointer, so only data may differ.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(&q) + 24, reinterpret_cast<const uint8_t*>(&e) + 24,
                        224 - 24),
            0)
      << "every field after the data pointer is copied unchanged";
  EXPECT_EQ(blockRefCount(q.data), 1u);
  EXPECT_EQ(refBlockCount.load(), 1u);
  // The block is the payload plus a 16-byte header: the 15-character payload gives 31 bytes.
  EXPECT_EQ(refBlockBytes.load(), payload.size() + 16);
  EXPECT_EQ(refsHeld[0].load(), 1u);
  uint64_t blockSize;
  // The header's first 8 bytes, just before the data, hold the block's total size.
  std::memcpy(&blockSize, static_cast<uint8_t*>(q.data) - 16, sizeof blockSize);
  EXPECT_EQ(blockSize, payload.size() + 16);

  // The poster's buffer may be reused at once.
  payload.assign(payload.size(), 'x');
  // The block still holds the original text after the poster overwrote its buffer, which shows
  // postEvent copied it.
  EXPECT_EQ(std::memcmp(q.data, "<alarm", 6), 0);
}

TEST_F(EventQueueTest, EventsWithoutDataCreateNoBlock) {
  AlarmEvt empty;
  ASSERT_EQ(core->postEvent(empty), 0u);

  char bytes[4] = {1, 2, 3, 4};
  AlarmEvt lengthOnly;
  lengthOnly.dataLength = sizeof bytes;  // a length without data
  ASSERT_EQ(core->postEvent(lengthOnly), 0u);
  // postEvent writes back into the caller's record, zeroing the length when there is no data.
  EXPECT_EQ(lengthOnly.dataLength, 0u) << "the caller's record is corrected";

  AlarmEvt dataOnly;
  dataOnly.data = bytes;
  ASSERT_EQ(core->postEvent(dataOnly), 0u);

  // All three records are still queued. Each one has null data and zero length, including
  // dataOnly, whose pointer came with a length of 0.
  ASSERT_EQ(queued().size(), 3u);
  for (const auto& q : queued()) {
    EXPECT_EQ(q.data, nullptr);
    EXPECT_EQ(q.dataLength, 0u);
  }
  EXPECT_EQ(refBlockCount.load(), 0u);
}

TEST_F(EventQueueTest, RecordsKeepTheOrderOfEachPostingThread) {
  auto poster = [this](uint64_t source) {
    for (uint32_t i = 0; i < 500; ++i) {
      WatchdogEvt e;
      e.source = source;
      e.param = i;
      core->postEvent(e);
    }
  };
  // Two threads interleave their posts. Each one numbers its records 0 to 499 and uses a different
  // holder id, 1 or 2.
  std::thread a(poster, 0x00010000), b(poster, 0x00020000);
  a.join();
  b.join();
  uint64_t next[3] = {0, 0, 0};
  // next is indexed by holder id. Each source's params must come out in sequence even though the
  // two streams are mixed.
  for (const auto& q : queued()) EXPECT_EQ(q.param, next[logIdOf(q.source)]++);
  EXPECT_EQ(next[1], 500u);
  EXPECT_EQ(next[2], 500u);
}

TEST_F(EventQueueTest, AfterStopOnlyTheKindsTheCoreConsumesAreTaken) {
  std::string payload = "frame";
  auto kept = alarmWith(payload);
  ASSERT_EQ(core->postEvent(kept), 0u);
  void* block = queued().front().data;
  // This adds plug-in 5's own reference, so the block outlives the dispatcher's release of the
  // queue's reference.
  retainData(block, 5);  // a plug-in kept it

  core->RequestStop();
  core->RequestStop();  // a second request changes nothing
  EXPECT_TRUE(core->isStopRequested());

  auto alarm = alarmWith(payload);
  // After the stop, data events are refused with 1 and not queued. The decref below is still
  // accepted with 0.
  EXPECT_EQ(core->postEvent(alarm), 1u);
  VideoEvt video;
  EXPECT_EQ(core->postEvent(video), 1u);
  EXPECT_EQ(queued().size(), 1u);

  core->runDispatcher();  // drains the one queued before the stop
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(refBlockCount.load(), 1u) << "the plug-in's reference keeps the block";

  EventParms decref{};
  decref.kind = DVR_KIND_DECREF;
  decref.source = kPlugin5;
  decref.data = block;
  // The decref is applied within postEvent itself: the count drops without another dispatcher run.
  EXPECT_EQ(core->postEvent(decref), 0u);
  EXPECT_EQ(refBlockCount.load(), 0u);
  EXPECT_EQ(refsHeld[5].load(), 0u);
}

TEST_F(EventQueueTest, ABlockLivesUntilItsLastHolderReleasesIt) {
  std::string payload(64 * 1024, 'v');
  VideoEvt frame;
  frame.source = 0x00010000;
  frame.data = payload.data();
  frame.dataLength = static_cast<uint32_t>(payload.size());
  ASSERT_EQ(core->postEvent(frame), 0u);
  void* block = queued().front().data;

  // Three receivers: the dispatcher's delivery references for 2 and 3 are
  // released at once, plug-in 7 keeps its block.
  for (uint32_t holder : {2u, 3u, 7u}) retainData(block, holder);
  // After these two releases, only the queue and plug-in 7 hold the block.
  releaseData(block, 2);
  releaseData(block, 3);
  core->RequestStop();
  core->runDispatcher();  // releases the queue's reference
  EXPECT_EQ(blockRefCount(block), 1u);
  EXPECT_EQ(refsHeld[7].load(), 1u);
  EXPECT_EQ(refsHeld[0].load(), 0u);
  EXPECT_EQ(refBlockBytes.load(), payload.size() + 16);

  EventParms decref{};
  decref.kind = DVR_KIND_DECREF | DVR_KIND_VARIANT;  // the variant bit is still a decref
  // The high bit of the source does not change the holder: bits 16 and up still name plug-in 7,
  // whose count drops to 0.
  decref.source = 0x80070000;
  decref.data = block;
  EXPECT_EQ(core->postEvent(decref), 0u);
  EXPECT_EQ(refBlockCount.load(), 0u);
  EXPECT_EQ(refBlockBytes.load(), 0u);
  EXPECT_EQ(refsHeld[7].load(), 0u);
}

TEST_F(EventQueueTest, DecrefOfAPointerTheCoreDoesNotHoldIsIgnored) {
  core->log().setLevel(0, 0);
  std::string payload = "kept";
  auto e = alarmWith(payload);
  ASSERT_EQ(core->postEvent(e), 0u);
  void* block = queued().front().data;
  retainData(block, 5);

  char foreign[32] = {};
  EventParms decref{};
  decref.kind = DVR_KIND_DECREF;
  decref.source = kPlugin5;
  StdoutCapture capture;
  // Neither pointer is a live block: one points 16 bytes into a stack array, as if past a header,
  // and the other is the poster's own buffer. Each is logged as ignored, which level 0 (set above)
  // lets through.
  for (void* bogus : {static_cast<void*>(foreign + 16), static_cast<void*>(payload.data())}) {
    decref.data = bogus;
    EXPECT_EQ(core->postEvent(decref), 0u);
  }
  decref.data = block;
  EXPECT_EQ(core->postEvent(decref), 0u);  // the real one
  core->RequestStop();
  core->runDispatcher();
  EXPECT_EQ(refBlockCount.load(), 0u);
  // This third ignored decref, on the freed block, brings the logged lines to the 3 counted below.
  decref.data = block;  // now freed: a second decref must not touch it
  EXPECT_EQ(core->postEvent(decref), 0u);
  const auto out = capture.text();
  size_t lines = 0;
  for (size_t at = 0; (at = out.find("decref from 05 ignored", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 3u) << out;
}

// The live-block check must stay exact while thousands of blocks come and go
// in an order unrelated to their addresses (the set grows and closes the gaps
// that removals leave behind).
TEST_F(EventQueueTest, TheLiveBlockCheckStaysExactAcrossManyBlocksFreedInAnyOrder) {
  std::vector<void*> blocks;
  for (uint32_t i = 0; i < 5000; ++i) {
    // Sizes cycle from 1 to 300, so blocks of many classes are live at once.
    void* b = allocateBlock(1 + i % 300);
    ASSERT_NE(b, nullptr);
    retainData(b, 7);
    blocks.push_back(b);
  }
  // Every third block, taken from both ends towards the middle, is released.
  std::vector<void*> freed, alive;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Indices alternate between the front and the back of the list, moving toward the middle.
    // Every third pick goes to freed, so the removals are scattered across the set.
    void* b = i % 2 == 0 ? blocks[i / 2] : blocks[blocks.size() - 1 - i / 2];
    (i % 3 == 0 ? freed : alive).push_back(b);
  }
  for (void* b : freed) ASSERT_TRUE(releaseDataChecked(b, 7));
  for (void* b : freed) EXPECT_FALSE(releaseDataChecked(b, 7)) << "a freed block is no longer live";
  for (void* b : alive) EXPECT_TRUE(releaseDataChecked(b, 7)) << "a live block must still be found";
  EXPECT_EQ(refBlockCount.load(), 0u);
  EXPECT_EQ(refsHeld[7].load(), 0u);
}

TEST_F(EventQueueTest, LogQueryAnswersTheSourcesThresholdWithoutQueueing) {
  LogEvt query;
  query.flags |= DVR_FLAG_QUERY;
  query.source = 0x00090000;
  // With no level set for source 9, the query answers 25. The answer is the return value and
  // nothing is queued.
  EXPECT_EQ(core->postEvent(query), 25u);
  core->log().setLevel(9, 70);
  EXPECT_EQ(core->postEvent(query), 70u);
  core->log().setLevel(9, 0);
  EXPECT_EQ(core->postEvent(query), 0u);
  EXPECT_TRUE(queued().empty());
}

TEST_F(EventQueueTest, DestructorReportsBlocksStillHeld) {
  core->log().setLevel(0, 0);
  core->log().setTag(3, "recorder");
  std::string payload(100, 'a');
  auto e = alarmWith(payload);
  ASSERT_EQ(core->postEvent(e), 0u);
  void* block = queued().front().data;
  retainData(block, 3);
  retainData(block, 3);
  retainData(block, 0x2a);
  core->RequestStop();
  core->runDispatcher();

  StdoutCapture capture;
  core.destroy();
  const auto out = capture.text();
  // One block is still alive: 100 bytes of payload plus the 16-byte header gives 116.
  EXPECT_NE(out.find(" refblks: 1(116)\n"), std::string::npos) << out;
  // Holder 3 retained twice and is shown with its tag. Holder 0x2a has no tag, so it prints as
  // unknown. The queue (00) is absent because the dispatcher released its reference.
  EXPECT_NE(out.find(" Plugin 03:recorder unloaded holding 2 event reference(s).\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" Plugin 2a:unknown unloaded holding 1 event reference(s).\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Plugin 00"), std::string::npos) << out;

  // Give the references back so the process ends clean.
  releaseData(block, 3);
  releaseData(block, 3);
  releaseData(block, 0x2a);
  EXPECT_EQ(refBlockCount.load(), 0u);
}

TEST_F(EventQueueTest, DestructorIsSilentWithoutBlocksAlive) {
  core->log().setLevel(0, 0);
  std::string payload = "x";
  auto e = alarmWith(payload);
  core->postEvent(e);
  core->RequestStop();
  core->runDispatcher();
  // A holder count is raised with no live block and restored after destroy. The report depends on
  // live blocks, so nothing is printed.
  refsHeld[4].fetch_add(1);  // a per-holder count alone does not make a report
  StdoutCapture capture;
  core.destroy();
  refsHeld[4].fetch_sub(1);
  EXPECT_EQ(capture.text(), "");
}

TEST_F(EventQueueTest, QueuedRecordsOfACoreThatNeverRanAreReleased) {
  std::string payload = "never delivered";
  auto e = alarmWith(payload);
  core->postEvent(e);
  core->postEvent(e);
  EXPECT_EQ(refBlockCount.load(), 2u);
  // destroy releases records that were queued but never delivered, freeing both blocks even though
  // the dispatcher never ran.
  core.destroy();
  EXPECT_EQ(refBlockCount.load(), 0u);
  EXPECT_EQ(refsHeld[0].load(), 0u);
}

}  // namespace
}  // namespace tl::core
