// The fixture of the data-block and block-cache tests: each starts with no
// block alive and ends with the blocks kept for reuse freed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "events/block_cache.h"
#include "events/data_block.h"

namespace tl::core::test {

class BlockTest : public ::testing::Test {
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

}  // namespace tl::core::test
