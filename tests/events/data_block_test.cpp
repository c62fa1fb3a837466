// Data blocks: deliveries that keep or do not keep a block, decrefs checked
// against the references a plug-in really holds, and reuse of freed blocks.
#include "events/data_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace tl::core {
namespace {

class DataBlockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(refBlockCount.load(), 0u) << "blocks left over from an earlier test"; }
  void TearDown() override { trimBlockCache(); }

  // A block as queueEvent leaves it: one reference, the queue's.
  static void* queuedBlock(uint32_t length) {
    void* block = allocateBlock(length);
    EXPECT_NE(block, nullptr);
    retainData(block, 0);
    return block;
  }
};

// What the dispatcher does for one plug-in, with the plug-in's decrefs posted
// at the given moments of its delivery call.
struct DeliveryCase {
  const char* what;
  bool kept;
  int decrefsDuringCall;  // posted from inside the call, before it returns
  int decrefsAfterCall;
  int acceptedDecrefs;     // decrefs that found a reference to give back
  uint32_t countAfter;     // the block's count once the queue's reference is still held
};

TEST_F(DataBlockTest, ADecrefIsHonouredOnlyForAReferenceThePlugInKept) {
  const DeliveryCase cases[] = {
      {"not kept", false, 0, 0, 0, 1},
      {"kept, released later", true, 0, 1, 1, 1},
      {"kept, released twice later", true, 0, 2, 1, 1},
      {"kept, released inside the call", true, 1, 0, 1, 1},
      {"kept, released inside the call and again later", true, 1, 1, 1, 1},
      {"not kept, released inside the call", false, 1, 0, 1, 1},
      {"not kept, released after the call", false, 0, 1, 0, 1},
      {"kept, never released", true, 0, 0, 0, 2},
  };
  constexpr uint32_t kHolder = 9;
  for (const auto& c : cases) {
    void* block = queuedBlock(64);
    int accepted = 0;
    beginDelivery(block, kHolder);
    for (int i = 0; i < c.decrefsDuringCall; ++i) accepted += releaseDataChecked(block, kHolder);
    endDelivery(block, kHolder, c.kept);
    for (int i = 0; i < c.decrefsAfterCall; ++i) accepted += releaseDataChecked(block, kHolder);
    EXPECT_EQ(accepted, c.acceptedDecrefs) << c.what;
    EXPECT_EQ(blockRefCount(block), c.countAfter) << c.what;
    EXPECT_EQ(refsHeld[kHolder].load(), c.countAfter - 1) << c.what;
    if (c.countAfter == 2) releaseDataChecked(block, kHolder);
    releaseData(block, 0);
    EXPECT_EQ(refBlockCount.load(), 0u) << c.what;
    EXPECT_EQ(refsHeld[kHolder].load(), 0u) << c.what;
  }
}

// A plug-in that holds nothing, or decrefs twice, must not take a reference
// that belongs to another holder: the block would be freed under it.
TEST_F(DataBlockTest, ADecrefCannotTakeAnotherHoldersReference) {
  void* block = queuedBlock(128);
  for (uint32_t holder : {3u, 4u}) {
    beginDelivery(block, holder);
    endDelivery(block, holder, true);
  }
  EXPECT_FALSE(releaseDataChecked(block, 7)) << "plug-in 7 never got the block";
  EXPECT_FALSE(releaseDataChecked(block, 0)) << "the queue's reference is not a plug-in's to give back";
  EXPECT_TRUE(releaseDataChecked(block, 3));
  EXPECT_FALSE(releaseDataChecked(block, 3)) << "plug-in 3 gave its one reference back already";
  EXPECT_EQ(blockRefCount(block), 2u) << "the queue and plug-in 4 still hold it";
  std::memset(block, 0xAB, 128);  // still alive: writing it is fine (asan would catch a free)
  releaseData(block, 0);
  EXPECT_EQ(refBlockCount.load(), 1u);
  EXPECT_TRUE(releaseDataChecked(block, 4));
  EXPECT_EQ(refBlockCount.load(), 0u);
  EXPECT_FALSE(releaseDataChecked(block, 4)) << "a freed block is not touched";
}

// A plug-in that keeps frames and hands them to its own thread, which posts
// the decref at any moment, possibly before the delivery call has returned.
TEST_F(DataBlockTest, DecrefsRacingTheDeliveryLeaveEveryCountRight) {
  constexpr uint32_t kHolder = 0x21;
  constexpr int kFrames = 20000;
  std::mutex mutex;
  std::deque<void*> handed;
  std::atomic<int> rejected{0};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (;;) {
      const bool last = done.load();  // read first: nothing is handed after it is set
      void* frame = nullptr;
      {
        std::lock_guard lock(mutex);
        if (!handed.empty()) {
          frame = handed.front();
          handed.pop_front();
        }
      }
      if (frame != nullptr) {
        if (!releaseDataChecked(frame, kHolder)) ++rejected;
      } else if (last) {
        return;
      }
    }
  });
  for (int n = 0; n < kFrames; ++n) {
    void* block = queuedBlock(32 + n % 512);
    beginDelivery(block, kHolder);
    {
      std::lock_guard lock(mutex);
      handed.push_back(block);  // the worker may release it before the call returns
    }
    endDelivery(block, kHolder, true);
    releaseData(block, 0);
  }
  done = true;
  worker.join();
  EXPECT_EQ(rejected.load(), 0);
  EXPECT_EQ(refBlockCount.load(), 0u);
  EXPECT_EQ(refBlockBytes.load(), 0u);
  EXPECT_EQ(refsHeld[kHolder].load(), 0u);
}

// Freed blocks are reused; a reused block starts with no holders, and a decref
// meant for its earlier life finds nothing to give back.
TEST_F(DataBlockTest, AReusedBlockStartsWithoutHoldersAndWithItsOwnSize) {
  void* first = queuedBlock(1000);
  beginDelivery(first, 5);
  endDelivery(first, 5, true);
  ASSERT_TRUE(releaseDataChecked(first, 5));
  releaseData(first, 0);
  ASSERT_EQ(refBlockCount.load(), 0u);

  for (uint32_t length : {1000u, 990u, 1u, 4096u, 65536u, 3u << 20, 5u << 20}) {
    void* block = queuedBlock(length);
    std::memset(block, 0x5A, length);  // the whole length is usable
    EXPECT_EQ(refBlockBytes.load(), length + kBlockHeaderSize) << length;
    EXPECT_FALSE(releaseDataChecked(block, 5)) << "no holder yet for " << length;
    EXPECT_EQ(blockRefCount(block), 1u) << length;
    releaseData(block, 0);
    EXPECT_EQ(refBlockCount.load(), 0u) << length;
  }
}

// Small blocks are posted on one thread and freed on another. The freeing
// thread's blocks reach the posting thread in whole magazines, and a thread
// that ends leaves its magazines behind for the others.
TEST_F(DataBlockTest, SmallBlocksFreedOnOneThreadAreReusedOnAnotherAndOutliveTheirThread) {
  if (!kBlockReuseBuilt) GTEST_SKIP() << "sanitizer builds give every block back to the C library";
  trimBlockCache();
  constexpr int kBlocks = 64;
  std::vector<void*> posted;
  for (int i = 0; i < kBlocks; ++i) posted.push_back(queuedBlock(1000));
  std::thread dispatcher([&] {
    for (void* block : posted) releaseData(block, 0);
  });
  dispatcher.join();  // its last, partly filled magazine goes when it ends
  ASSERT_EQ(refBlockCount.load(), 0u);

  std::vector<void*> again;
  for (int i = 0; i < kBlocks; ++i) again.push_back(queuedBlock(990));  // the same class
  for (void* block : again) {
    EXPECT_NE(std::find(posted.begin(), posted.end(), block), posted.end()) << "a fresh block where a freed one waited";
    EXPECT_EQ(blockRefCount(block), 1u);
    EXPECT_FALSE(releaseDataChecked(block, 5)) << "a reused block has no holders";
  }
  for (void* block : again) releaseData(block, 0);
  EXPECT_EQ(refBlockCount.load(), 0u);
  EXPECT_EQ(refBlockBytes.load(), 0u);
}

// The accounting counters are changed on many threads at once; the sum is
// exact once they are done, even where one thread only adds and another only
// subtracts.
TEST(SplitCounter, ConcurrentChangesSumExactly) {
  SplitCounter<uint32_t> counter;
  constexpr int kThreads = 12, kChanges = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter, t] {
      for (int i = 0; i < kChanges; ++i) {
        if (t % 2 == 0)
          counter.fetch_add(3);
        else
          counter.fetch_sub(2);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.load(), static_cast<uint32_t>(kThreads / 2 * kChanges * 3 - kThreads / 2 * kChanges * 2));
  counter.fetch_sub(static_cast<uint32_t>(kThreads / 2 * kChanges));
  EXPECT_EQ(counter.load(), 0u);
}

}  // namespace
}  // namespace tl::core
