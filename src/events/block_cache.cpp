#include "events/block_cache.h"

#include <malloc.h>

#include "events/live_blocks.h"

namespace tl::core {

// Video frames are tens of KiB to a few MiB, allocated on the posting thread
// and freed on another a moment later. With the C library's defaults each free
// of such a block at the top of the heap hands its pages back to the kernel
// and the next allocation faults them in again, and frames above the mmap
// threshold are mapped and unmapped one by one. The core keeps freed memory for
// reuse instead: the heap is trimmed only past 8 MiB of free space at its top,
// and only blocks above 4 MiB get mappings of their own. The bound stays small
// because resident memory is what the memory monitor throttles on.
bool tuneAllocator() {
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  return true;
}

namespace {

// Set once blockCache() made the cache, so a trim need not make it.
std::atomic<BlockCache*> theBlockCache{nullptr};

}  // namespace

void BlockCache::enable(bool on) {
  enabled_.store(on && kEnabled, std::memory_order_relaxed);
  if (!on) trim();
}

void BlockCache::trim() {
  if (bytes_.load(std::memory_order_relaxed) == 0) return;
  for (size_t c = 0; c < kClasses; ++c) {
    Bin& bin = bins_[c];
    MutexLock lock(bin.mutex);
    if (bin.count == 0) continue;
    bytes_.fetch_sub(bin.count * classSize(c), std::memory_order_relaxed);
    while (bin.count > 0) forgetAndFree(bin.blocks[--bin.count]);
  }
}

BlockCache& blockCache() {
  // Made on the first block of a cached size, so a core that only ever moves
  // small records (an idle one) does not carry the bins; outlives every static
  // destructor, like the live-block set.
  static BlockCache* cache = [] {
    auto* made = new BlockCache;
    theBlockCache.store(made, std::memory_order_release);
    return made;
  }();
  return *cache;
}

void SmallBlockCache::enable(bool on) {
  enabled_.store(on && kEnabled, std::memory_order_relaxed);
  if (!on) trim();
}

void SmallBlockCache::trim() {
  if (ThreadCache* mine = threadCache(false)) {
    for (size_t c = 0; c < kClasses; ++c) {
      Magazine& m = mine->magazines[c];
      while (m.count > 0) forgetAndFree(m.blocks[--m.count]);
    }
    mine->bytes = 0;
  }
  if (depotBytes_.load(std::memory_order_relaxed) == 0) return;
  for (size_t c = 0; c < kClasses; ++c) {
    Depot& d = depots_[c];
    MutexLock lock(d.mutex);
    depotBytes_.fetch_sub(d.blocks.size() * classSize(c), std::memory_order_relaxed);
    for (void* raw : d.blocks) forgetAndFree(raw);
    d.blocks.clear();
    d.blocks.shrink_to_fit();
  }
}

SmallBlockCache::ThreadCacheOwner::~ThreadCacheOwner() {
  if (magazines == nullptr) return;
  for (size_t c = 0; c < kClasses; ++c) {
    Magazine& m = magazines->magazines[c];
    if (m.count == 0 || cache->spill(m, c)) continue;
    while (m.count > 0) forgetAndFree(m.blocks[--m.count]);
  }
  delete magazines;
}

SmallBlockCache& smallBlockCache() {
  static SmallBlockCache* cache = new SmallBlockCache;
  return *cache;
}

void trimBlockCache() {
  smallBlockCache().trim();
  if (BlockCache* cache = theBlockCache.load(std::memory_order_acquire)) cache->trim();
}

void setBlockReuse(bool enabled) {
  smallBlockCache().enable(enabled);
  blockCache().enable(enabled);
}

}  // namespace tl::core
