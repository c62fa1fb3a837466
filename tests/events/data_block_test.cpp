// Data blocks: deliveries that keep or do not keep a block, decrefs checked
// against the references a plug-in really holds, and the release listener.
#include "events/data_block.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "support/block_fixture.h"

namespace tl::core {
namespace {

class DataBlockTest : public test::BlockTest {};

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

// Every freed block is reported to the installed listener while it is still
// counted (its address cannot yet be a newer block's), and to none once the
// listener is removed; removing a listener that was replaced keeps its
// successor.
TEST_F(DataBlockTest, AFreedBlockIsReportedToTheInstalledListenerOnly) {
  struct Recorder : BlockReleaseListener {
    std::vector<const void*> freed;
    std::vector<uint32_t> countedThen;
    void onBlockReleased(const void* data) override {
      freed.push_back(data);
      countedThen.push_back(refBlockCount.load());
    }
  };
  Recorder first, second;
  setBlockReleaseListener(&first);
  void* block = queuedBlock(64);
  releaseData(block, 0);
  EXPECT_EQ(first.freed, std::vector<const void*>{block});
  EXPECT_EQ(first.countedThen, std::vector<uint32_t>{1});

  setBlockReleaseListener(&second);
  removeBlockReleaseListener(&first);
  block = queuedBlock(64);
  releaseData(block, 0);
  EXPECT_EQ(first.freed.size(), 1u) << "a replaced listener hears nothing";
  EXPECT_EQ(second.freed, std::vector<const void*>{block}) << "removing the replaced listener kept its successor";

  removeBlockReleaseListener(&second);
  releaseData(queuedBlock(64), 0);
  EXPECT_EQ(second.freed.size(), 1u) << "a removed listener hears nothing";
}

}  // namespace
}  // namespace tl::core
