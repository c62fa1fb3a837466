// Reference-counted data blocks, the core's one copy of an event's data: each
// block is freed exactly once, by whoever drops its last reference, and a
// plug-in's decref is honoured only for a reference it holds. Any thread unless
// a function says otherwise; no lock on the delivery path: counts, holder bits
// and counters are atomics.
//
// A block is [u64 blockSize][u32 refCount][4 bytes unused][data...]; holders
// know only the data pointer and find the count 8 bytes and the size 16 bytes
// before it. In front of the header each block records which plug-ins kept a
// reference (Holders). Every block comes from allocateBlock and goes back
// through freeBlock, which list it among the live blocks (live_blocks.h) so a
// decref from outside is checked before it touches memory, and keep freed
// blocks for reuse (block_cache.h).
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

// Process-wide reference accounting, changed on every post and delivery by
// the posting threads and the dispatcher, read by the statistics line and the
// shutdown report. Each is its own atomic (no lock).
extern SplitCounter<uint32_t> refBlockCount;            // blocks alive
extern SplitCounter<uint64_t> refBlockBytes;            // sum of their blockSize
extern std::array<SplitCounter<uint64_t>, 256> refsHeld;  // references by holder log id

// A holder is one loaded plug-in: its log id, or kNoIdHolder for the plug-in
// without an id, which shares log id 0 (and its refsHeld entry) with a plug-in
// whose id is 0. Holder 0 also stands for the queue and the core.
inline constexpr uint32_t kNoIdHolder = 256;
inline uint32_t holderOf(uint64_t address) { return address == DVR_ADDRESS_CORE ? kNoIdHolder : logIdOf(address); }

// Allocates a block for dataLength bytes with refCount 0, counts it as alive
// and returns its data pointer (header + 16); null when memory is short.
// The caller owns the block until it is released to a count of zero.
void* allocateBlock(uint32_t dataLength);

// Frees a block whose count reached zero (or that was never retained) and
// removes it from the accounting, telling the release listener first.
// REQUIRES: data came from allocateBlock.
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

// Diagnostics for a refused decref (cold path): whether data is a live block,
// and in `keeper` the first holder that kept it (UINT32_MAX when none).
bool findKeeper(const void* data, uint32_t& keeper);

// A hint that the block's count will soon be changed on this thread. Null
// data does nothing.
inline void prefetchBlock(const void* data) {
  if (data != nullptr) __builtin_prefetch(static_cast<const uint8_t*>(data) - kBlockHeaderSize, 1);
}

// Current reference count of a live block (tests and diagnostics).
uint32_t blockRefCount(const void* data);

// Told of every block whose last reference is gone, on the thread that frees
// it (the dispatcher, a poster, or a thread posting a decref), while the block
// still exists, so its address cannot yet belong to a newer block. No lock of
// the allocator is held while it runs.
class BlockReleaseListener {
 public:
  virtual void onBlockReleased(const void* data) = 0;

 protected:
  ~BlockReleaseListener() = default;
};

// Installs the one listener every freed block is reported to; nullptr removes
// it. The listener must stay alive until it is replaced or removed. Any thread.
void setBlockReleaseListener(BlockReleaseListener* listener);
// Removes listener if it is still the installed one (a listener that was
// replaced meanwhile leaves its successor alone). Any thread.
void removeBlockReleaseListener(BlockReleaseListener* listener);

// The block layout, for the allocator's own files (data_block.cpp,
// live_blocks.cpp); everyone else goes through the functions above. Memory
// from the C library is [Holders][BlockHeader][data...].
struct BlockHeader {
  uint64_t blockSize;              // written by allocateBlock before the block is shared, then only read
  std::atomic<uint32_t> refCount;  // atomic, changed by every holder
  uint32_t unused;
};
static_assert(sizeof(BlockHeader) == kBlockHeaderSize);
static_assert(offsetof(BlockHeader, refCount) == 8);

// In front of the header, where no holder looks: which plug-ins (one bit per
// holder, 257 of them) hold a reference they kept from a delivery, so that a
// decref is honoured only from a plug-in that really holds the block, and only
// once. The bits are atomics, changed without a lock.
struct Holders {
  std::atomic<uint64_t> bits[5];
  uint64_t unused;  // keeps the data 16-byte aligned
};
inline constexpr size_t kHoldersSize = sizeof(Holders);
static_assert(kHoldersSize % 16 == 0, "the data stays 16-byte aligned");

inline BlockHeader* headerOf(const void* data) {
  return reinterpret_cast<BlockHeader*>(static_cast<uint8_t*>(const_cast<void*>(data)) - kBlockHeaderSize);
}
inline Holders* holdersOf(const void* data) {
  return reinterpret_cast<Holders*>(static_cast<uint8_t*>(const_cast<void*>(data)) - kBlockHeaderSize - kHoldersSize);
}
// The data pointer of the memory block raw (the start of its Holders).
inline void* dataOf(void* raw) { return static_cast<uint8_t*>(raw) + kHoldersSize + kBlockHeaderSize; }

}  // namespace tl::core
