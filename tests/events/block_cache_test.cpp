// Reuse of freed blocks: a reused block starts afresh, and small blocks freed
// on one thread are reused on another, also after the freeing thread ended.
#include "events/block_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "events/data_block.h"
#include "support/block_fixture.h"

namespace tl::core {
namespace {

class BlockCacheTest : public test::BlockTest {};

// Freed blocks are reused; a reused block starts with no holders, and a decref
// meant for its earlier life finds nothing to give back.
TEST_F(BlockCacheTest, AReusedBlockStartsWithoutHoldersAndWithItsOwnSize) {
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
TEST_F(BlockCacheTest, SmallBlocksFreedOnOneThreadAreReusedOnAnotherAndOutliveTheirThread) {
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

}  // namespace
}  // namespace tl::core
