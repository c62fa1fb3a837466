// Reference-counted data blocks: the core's one copy of an event's data.
//
// A block is [u64 blockSize][u32 refCount][4 bytes unused][data...]; holders
// know only the data pointer and find the count 8 bytes and the size 16 bytes
// before it. Every block comes from allocateBlock and goes back through
// freeBlock, which also keep the set of live blocks so that a decref from a
// plug-in can be checked before it touches memory; in front of the header each
// block records which plug-ins kept a reference, so a decref is honoured only
// from a holder, once. All functions are safe on any thread.
#pragma once

#include <dvrcore/plugin_api.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/cache_line.h"
#include "base/split_counter.h"

namespace tl::core {

inline constexpr size_t kBlockHeaderSize = 16;

// Whether freed blocks are kept for reuse at all: sanitizer builds give every
// block back to the C library, so a use after free is still caught there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kBlockReuseBuilt = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kBlockReuseBuilt = false;
#else
inline constexpr bool kBlockReuseBuilt = true;
#endif
#else
inline constexpr bool kBlockReuseBuilt = true;
#endif

// Process-wide reference accounting, changed on every post and delivery by
// the posting threads and the dispatcher, read by the statistics line and the
// shutdown report.
extern SplitCounter<uint32_t> refBlockCount;            // blocks alive
extern SplitCounter<uint64_t> refBlockBytes;            // sum of their blockSize
extern std::array<SplitCounter<uint64_t>, 256> refsHeld;  // references by holder log id

// A holder is one loaded plug-in: its log id, or kNoIdHolder for the plug-in
// without an id, which shares log id 0 (and its refsHeld entry) with a plug-in
// whose id is 0. Holder 0 also stands for the queue and the core.
inline constexpr uint32_t kNoIdHolder = 256;
inline uint32_t holderOf(uint64_t address) { return address == DVR_ADDRESS_CORE ? kNoIdHolder : logIdOf(address); }

// Told of every block about to be freed, while its memory still exists.
class BlockReleaseListener {
 public:
  virtual void onBlockReleased(const void* data) = 0;

 protected:
  ~BlockReleaseListener() = default;
};
// Installs the one listener (null removes it). Any thread.
void setBlockReleaseListener(BlockReleaseListener* listener);

// Allocates a block for dataLength bytes with refCount 0, counts it as alive
// and returns its data pointer (header + 16); null when memory is short.
// The caller owns the block until it is released to a count of zero.
void* allocateBlock(uint32_t dataLength);

// Frees a block whose count reached zero (or that was never retained) and
// removes it from the accounting. REQUIRES: data came from allocateBlock.
void freeBlock(void* data);

// Adds one reference on behalf of holder (holderOf); a holder other than 0
// (the queue and the core) may give it back with a checked decref. Null data
// does nothing.
// REQUIRES: data is a live block the caller already holds a reference to.
void retainData(void* data, uint32_t holder);

// Removes one reference; the thread that takes the count to zero frees the
// block. Null data does nothing. Returns 0.
// REQUIRES: holder holds a reference to the live block data.
int releaseData(void* data, uint32_t holder);

// One delivery of a queued block to the plug-in `holder` (holderOf), on the
// dispatcher thread: beginDelivery adds the delivery's reference to the count;
// endDelivery releases it, or when the plug-in keeps the block makes it the
// plug-in's (refsHeld and its holder bit), to be given back with one decref,
// even one posted from the plug-in's own threads before the call returned.
// Null data does nothing.
// REQUIRES: one dispatcher in the process; the caller holds the queue's
// reference; calls come in pairs, one block and holder at a time.
void beginDelivery(void* data, uint32_t holder);
void endDelivery(void* data, uint32_t holder, bool kept);

// The decref path for pointers that come from outside: releases the reference
// holder kept of a live block. Returns false, touching nothing, for a pointer
// that is not a live block or a block holder does not hold (never got, or
// already gave back).
bool releaseDataChecked(void* data, uint32_t holder);

// Frees the blocks kept for reuse: the shared ones and the calling thread's own
// (other threads keep theirs, within a small bound, until they end). Any
// thread; the dispatcher calls it when idle.
void trimBlockCache();
// Turns the reuse of freed blocks off (freeing the kept ones) or back on; on by
// default except in sanitizer builds. For benchmarks that show its effect.
void setBlockReuse(bool enabled);

// A hint that the block's count will soon be changed on this thread. Null
// data does nothing.
inline void prefetchBlock(const void* data) {
  if (data != nullptr) __builtin_prefetch(static_cast<const uint8_t*>(data) - kBlockHeaderSize, 1);
}

// Current reference count of a live block (tests and diagnostics).
uint32_t blockRefCount(const void* data);

}  // namespace tl::core
