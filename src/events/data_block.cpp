#include "events/data_block.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "base/mutex.h"
#include "events/block_cache.h"
#include "events/live_blocks.h"

namespace tl::core {

SplitCounter<uint32_t> refBlockCount;
SplitCounter<uint64_t> refBlockBytes;
std::array<SplitCounter<uint64_t>, 256> refsHeld;

namespace {

// REQUIRES: holder <= kNoIdHolder (a value of holderOf).
std::atomic<uint64_t>& holderWord(const void* data, uint32_t holder) { return holdersOf(data)->bits[holder >> 6]; }
uint64_t holderBit(uint32_t holder) { return uint64_t{1} << (holder & 63); }

// The delivery in progress on the dispatcher: the block's data pointer and the
// receiving holder in one word, plus bit 0 once that plug-in posted a
// decref for the block before its delivery call returned. 0 when none is.
alignas(kCacheLine) std::atomic<uint64_t> deliveringNow{0};

uint64_t deliveryKey(const void* data, uint32_t holder) {
  const auto bits = reinterpret_cast<uintptr_t>(data) >> 4;
  // User addresses fit in 48 bits on every target; a pointer that does not fit
  // is not tracked, and a decref of it during its delivery is refused.
  if ((bits >> 53) != 0) return 0;
  return (uint64_t{bits} << 10) | (uint64_t{holder & 0x1FF} << 1);
}

// Told of every block freed; read once per free.
std::atomic<BlockReleaseListener*> releaseListener{nullptr};

void tuneAllocatorOnce() {
  static const bool tuned = tuneAllocator();
  (void)tuned;
}

// The last reference is gone: the block leaves the accounting and is kept for
// reuse or freed.
void releaseMemory(void* data) {
  // Told while the block still exists, so its address cannot yet belong to a
  // newer result of another search.
  if (BlockReleaseListener* listener = releaseListener.load(std::memory_order_acquire))
    listener->onBlockReleased(data);
  BlockHeader* h = headerOf(data);
  const uint64_t blockSize = h->blockSize;
  refBlockCount.fetch_sub(1, std::memory_order_relaxed);
  refBlockBytes.fetch_sub(blockSize, std::memory_order_relaxed);
  h->~BlockHeader();
  void* raw = holdersOf(data);
  size_t rounded;
  if (const size_t s = SmallBlockCache::classOf(kHoldersSize + blockSize, rounded); s != SmallBlockCache::kUncached) {
    if (!smallBlockCache().give(raw, s)) forgetAndFree(raw);
    return;
  }
  const size_t c = BlockCache::classOf(kHoldersSize + blockSize, rounded);
  if (c == BlockCache::kUncached || !blockCache().give(raw, c, rounded)) forgetAndFree(raw);
}

}  // namespace

void setBlockReleaseListener(BlockReleaseListener* listener) {
  releaseListener.store(listener, std::memory_order_release);
}

void removeBlockReleaseListener(BlockReleaseListener* listener) {
  releaseListener.compare_exchange_strong(listener, nullptr, std::memory_order_acq_rel, std::memory_order_acquire);
}

void* allocateBlock(uint32_t dataLength) {
  tuneAllocatorOnce();
  const uint64_t blockSize = uint64_t{dataLength} + kBlockHeaderSize;
  size_t rounded;
  void* raw;
  if (const size_t s = SmallBlockCache::classOf(kHoldersSize + blockSize, rounded); s != SmallBlockCache::kUncached) {
    raw = smallBlockCache().take(s);
  } else {
    const size_t c = BlockCache::classOf(kHoldersSize + blockSize, rounded);
    raw = c == BlockCache::kUncached ? nullptr : blockCache().take(c, rounded);
  }
  void* data;
  if (raw != nullptr) {
    // Still in the known set; a decref racing with the reuse may read the
    // holder bits, so they are cleared as atomics.
    data = dataOf(raw);
    for (auto& word : holdersOf(data)->bits) word.store(0, std::memory_order_relaxed);
  } else {
    raw = std::malloc(rounded);
    if (raw == nullptr) return nullptr;
    new (raw) Holders{};
    data = dataOf(raw);
    bool listed;
    {
      auto& live = liveBlocks(data);
      MutexLock lock(live.mutex);
      listed = live.set.insert(data);
    }
    if (!listed) {
      std::free(raw);
      return nullptr;
    }
  }
  new (headerOf(data)) BlockHeader{blockSize, {0}, 0};
  refBlockCount.fetch_add(1, std::memory_order_relaxed);
  refBlockBytes.fetch_add(blockSize, std::memory_order_relaxed);
  return data;
}

void freeBlock(void* data) { releaseMemory(data); }

void retainData(void* data, uint32_t holder) {
  if (data == nullptr) return;
  headerOf(data)->refCount.fetch_add(1, std::memory_order_relaxed);
  refsHeld[holder & 0xFF].fetch_add(1, std::memory_order_relaxed);
  if (holder != 0) holderWord(data, holder).fetch_or(holderBit(holder), std::memory_order_release);
}

int releaseData(void* data, uint32_t holder) {
  if (data == nullptr) return 0;
  if (holder != 0) holderWord(data, holder).fetch_and(~holderBit(holder), std::memory_order_relaxed);
  refsHeld[holder & 0xFF].fetch_sub(1, std::memory_order_relaxed);
  if (headerOf(data)->refCount.fetch_sub(1, std::memory_order_acq_rel) > 1) return 0;
  freeBlock(data);
  return 0;
}

void beginDelivery(void* data, uint32_t holder) {
  if (data == nullptr) return;
  // The delivery's own reference: while the call runs the count says the
  // receiving plug-in holds the block too, as a holder reading it expects.
  headerOf(data)->refCount.fetch_add(1, std::memory_order_relaxed);
  deliveringNow.store(deliveryKey(data, holder), std::memory_order_release);
}

void endDelivery(void* data, uint32_t holder, bool kept) {
  if (data == nullptr) return;
  auto& count = headerOf(data)->refCount;
  if (!kept) {
    // A decref the plug-in posted during the call is dropped with the key: it
    // gave back a reference it then did not keep. The queue's reference stays,
    // so this release never frees the block.
    deliveringNow.store(0, std::memory_order_release);
    count.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  // The delivery's reference becomes the plug-in's: counted for it before the
  // holder bit says it exists, so a decref that sees the bit finds it counted.
  refsHeld[holder & 0xFF].fetch_add(1, std::memory_order_relaxed);
  auto& word = holderWord(data, holder);
  const uint64_t bit = holderBit(holder);
  word.fetch_or(bit, std::memory_order_release);
  if ((deliveringNow.exchange(0, std::memory_order_acq_rel) & 1) == 0) return;
  // The plug-in already posted its decref during the call: the reference it
  // keeps is given back at once, unless a second decref has taken it already.
  if ((word.fetch_and(~bit, std::memory_order_acq_rel) & bit) == 0) return;
  refsHeld[holder & 0xFF].fetch_sub(1, std::memory_order_relaxed);
  count.fetch_sub(1, std::memory_order_acq_rel);  // the queue still holds one
}

bool releaseDataChecked(void* data, uint32_t holder) {
  if (data == nullptr) return true;
  {
    auto& live = liveBlocks(data);
    MutexLock lock(live.mutex);
    // While the shard lock is held a known block's memory cannot go away.
    if (!live.set.contains(data)) return false;
    auto& word = holderWord(data, holder);
    const uint64_t bit = holderBit(holder);
    for (;;) {
      if ((word.fetch_and(~bit, std::memory_order_acq_rel) & bit) != 0) break;
      // Not kept (yet): the plug-in may be releasing the block inside the very
      // delivery call that hands it over; the dispatcher settles that when the
      // call returns.
      if (uint64_t key = deliveryKey(data, holder); key != 0 &&
          deliveringNow.compare_exchange_strong(key, key | 1, std::memory_order_acq_rel))
        return true;
      // Neither kept nor being delivered, unless the dispatcher recorded the
      // reference between the two looks.
      if ((word.load(std::memory_order_acquire) & bit) == 0) return false;
    }
    refsHeld[holder & 0xFF].fetch_sub(1, std::memory_order_relaxed);
    if (headerOf(data)->refCount.fetch_sub(1, std::memory_order_acq_rel) > 1) return true;
  }  // the last reference: the shard lock is let go before the block is freed
  releaseMemory(data);
  return true;
}

bool findKeeper(const void* data, uint32_t& keeper) {
  keeper = UINT32_MAX;
  if (data == nullptr) return false;
  auto& live = liveBlocks(data);
  MutexLock lock(live.mutex);
  if (!live.set.contains(data)) return false;
  for (uint32_t word = 0; word < 5 && keeper == UINT32_MAX; ++word)
    if (const uint64_t bits = holdersOf(data)->bits[word].load(std::memory_order_acquire); bits != 0)
      keeper = word * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
  return true;
}

uint32_t blockRefCount(const void* data) {
  return headerOf(data)->refCount.load(std::memory_order_acquire);
}

}  // namespace tl::core
