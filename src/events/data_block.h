// Reference-counted data blocks: the core's one copy of an event's data.
//
// A block is [u64 blockSize][u32 refCount][4 bytes unused][data...]; holders
// know only the data pointer and find the count 8 bytes and the size 16 bytes
// before it. Every block comes from allocateBlock and goes back through
// freeBlock, which also keep the set of live blocks so that a decref from a
// plug-in can be checked before it touches memory. All functions are safe on
// any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tl::core {

inline constexpr size_t kBlockHeaderSize = 16;

// Process-wide reference accounting, changed with atomic additions and read by
// the statistics line and the shutdown report.
extern std::atomic<uint32_t> refBlockCount;          // blocks alive
extern std::atomic<uint64_t> refBlockBytes;          // sum of their blockSize
extern std::array<std::atomic<uint64_t>, 256> refsHeld;  // references by holder log id

// Allocates a block for dataLength bytes with refCount 0, counts it as alive
// and returns its data pointer (header + 16); null when memory is short.
// The caller owns the block until it is released to a count of zero.
void* allocateBlock(uint32_t dataLength);

// Frees a block whose count reached zero (or that was never retained) and
// removes it from the accounting. REQUIRES: data came from allocateBlock.
void freeBlock(void* data);

// Adds one reference on behalf of holder (a log id). Null data does nothing.
// REQUIRES: data is a live block the caller already holds a reference to.
void retainData(void* data, uint32_t holder);

// Removes one reference; the thread that takes the count to zero frees the
// block. Null data does nothing. Returns 0.
// REQUIRES: holder holds a reference to the live block data.
int releaseData(void* data, uint32_t holder);

// The decref path for pointers that come from outside: releases one reference
// of holder only when data is a live block with a reference left. Returns
// false, touching nothing, for a pointer that is not a live block.
bool releaseDataChecked(void* data, uint32_t holder);

// Current reference count of a live block (tests and diagnostics).
uint32_t blockRefCount(const void* data);

}  // namespace tl::core
