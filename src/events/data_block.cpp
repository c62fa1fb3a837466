#include "events/data_block.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>


namespace tl::core {

SplitCounter<uint32_t> refBlockCount;
SplitCounter<uint64_t> refBlockBytes;
std::array<SplitCounter<uint64_t>, 256> refsHeld;

namespace {

struct BlockHeader {
  uint64_t blockSize;
  std::atomic<uint32_t> refCount;
  uint32_t unused;
};
static_assert(sizeof(BlockHeader) == kBlockHeaderSize);
static_assert(offsetof(BlockHeader, refCount) == 8);

// In front of the header, where no holder looks: which plug-ins (one bit per
// holder, 257 of them) hold a reference they kept from a delivery, so that a
// decref is honoured only from a plug-in that really holds the block, and only
// once.
struct Holders {
  std::atomic<uint64_t> bits[5];
  uint64_t unused;  // keeps the data 16-byte aligned
};
constexpr size_t kHoldersSize = sizeof(Holders);
static_assert(kHoldersSize % 16 == 0, "the data stays 16-byte aligned");

BlockHeader* headerOf(const void* data) {
  return reinterpret_cast<BlockHeader*>(static_cast<uint8_t*>(const_cast<void*>(data)) - kBlockHeaderSize);
}
Holders* holdersOf(const void* data) {
  return reinterpret_cast<Holders*>(static_cast<uint8_t*>(const_cast<void*>(data)) - kBlockHeaderSize - kHoldersSize);
}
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

// The data pointers of the live blocks: an open-addressing table with linear
// probing, so adding and removing a block allocates nothing (the table only
// grows, by doubling, when it is half full).
class PointerSet {
 public:
  bool insert(const void* p) {
    if ((count_ + 1) * 2 > capacity_ && !grow()) return false;
    place(p);
    ++count_;
    return true;
  }
  bool contains(const void* p) const {
    if (capacity_ == 0) return false;
    for (size_t i = slotOf(p);; i = (i + 1) & (capacity_ - 1)) {
      if (slots_[i] == p) return true;
      if (slots_[i] == nullptr) return false;
    }
  }
  void erase(const void* p) {
    if (capacity_ == 0) return;
    const size_t mask = capacity_ - 1;
    size_t hole = slotOf(p);
    while (slots_[hole] != p) {
      if (slots_[hole] == nullptr) return;
      hole = (hole + 1) & mask;
    }
    --count_;
    // Backward shift: move later members of the run into the hole when their
    // home slot does not lie between the hole and them, so no tombstones remain.
    for (size_t i = (hole + 1) & mask; slots_[i] != nullptr; i = (i + 1) & mask) {
      const size_t home = slotOf(slots_[i]);
      if (((i - home) & mask) >= ((i - hole) & mask)) {
        slots_[hole] = slots_[i];
        hole = i;
      }
    }
    slots_[hole] = nullptr;
  }

 private:
  size_t slotOf(const void* p) const {
    // Blocks are at least 16-byte aligned; Fibonacci hashing spreads the rest.
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull) & (capacity_ - 1);
  }
  void place(const void* p) {
    size_t i = slotOf(p);
    while (slots_[i] != nullptr) i = (i + 1) & (capacity_ - 1);
    slots_[i] = p;
  }
  bool grow() {
    const size_t bigger = capacity_ == 0 ? 1024 : capacity_ * 2;
    std::unique_ptr<const void*[]> fresh(new (std::nothrow) const void*[bigger]());
    if (!fresh) return false;
    auto old = std::move(slots_);
    const size_t oldCapacity = capacity_;
    slots_ = std::move(fresh);
    capacity_ = bigger;
    for (size_t i = 0; i < oldCapacity; ++i)
      if (old[i] != nullptr) place(old[i]);
    return true;
  }

  std::unique_ptr<const void*[]> slots_;
  size_t capacity_ = 0;  // a power of two, or 0
  size_t count_ = 0;
};

// The set of known blocks, in shards by pointer so that the poster adding a
// block and the dispatcher removing another rarely meet on one lock: every block
// from allocateBlock, alive or kept for reuse, until its memory goes back to the
// C library. A checked decref may read the holder bits of any known block (a
// kept one has none set). One short lock per allocation and free that reaches
// the C library and per checked decref; never taken on the delivery path.
struct LiveBlocks {
  std::mutex mutex;
  PointerSet set;
};
constexpr size_t kLiveShards = 16;

LiveBlocks& liveBlocks(const void* data) {
  // Outlives every static destructor.
  static LiveBlocks* shards = new LiveBlocks[kLiveShards];
  const auto bits = reinterpret_cast<uintptr_t>(data);
  return shards[((bits >> 4) ^ (bits >> 12)) % kLiveShards];
}

// Video frames are tens of KiB to a few MiB, allocated on the posting thread
// and freed on another a moment later. With the C library's defaults each free
// of such a block at the top of the heap hands its pages back to the kernel
// and the next allocation faults them in again, and frames above the mmap
// threshold are mapped and unmapped one by one. The core keeps freed memory for
// reuse instead: the heap is trimmed only past 8 MiB of free space at its top,
// and only blocks above 4 MiB get mappings of their own. The bound stays small
// because resident memory is what the memory monitor throttles on.
void* dataOf(void* raw) { return static_cast<uint8_t*>(raw) + kHoldersSize + kBlockHeaderSize; }

// Gives a block's memory back to the C library, after it left the known set.
void forgetAndFree(void* raw) {
  void* data = dataOf(raw);
  {
    auto& live = liveBlocks(data);
    std::lock_guard lock(live.mutex);
    live.set.erase(data);
  }
  std::free(raw);
}

void tuneAllocatorOnce() {
  static const bool tuned = [] {
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    return true;
  }();
  (void)tuned;
}

// Size classes above 2^kShift: each doubling (2^k, 2^(k+1)] is cut into kSteps
// equal steps, and a size is rounded up to the end of its step.
template <int kShift, size_t kSteps>
struct SizeClasses {
  // The class of n > 2^kShift, counted from the first step above 2^kShift,
  // and the size it is rounded up to.
  static size_t of(size_t n, size_t& rounded) {
    const int k = 63 - __builtin_clzll(n - 1);  // 2^k < n <= 2^(k+1)
    const size_t base = size_t{1} << k, step = base / kSteps;
    const size_t i = (n - base + step - 1) / step;  // 1..kSteps
    rounded = base + i * step;
    return static_cast<size_t>(k - kShift) * kSteps + (i - 1);
  }
  // The size of every block of class c (the inverse of of()).
  static size_t sizeOf(size_t c) {
    const size_t k = c / kSteps + kShift, i = c % kSteps + 1;
    const size_t base = size_t{1} << k;
    return base + i * (base / kSteps);
  }
};

// Freed blocks kept for reuse by size class, so a stream of frames allocated
// on a camera thread and freed on the dispatcher reuses the same few blocks
// instead of passing memory between the C library's per-thread arenas (a lock
// and, at frame sizes, page faults on nearly every frame). Blocks above 8 KiB
// are rounded up to their class, 32 steps per doubling (at most about 3% more),
// up to 4 MiB; larger blocks are not kept, smaller ones go to the per-thread
// cache below. The cache holds at most 64 blocks per class and 8 MiB in all,
// and is emptied whenever the dispatcher has been idle for a second. Sanitizer builds keep nothing, so
// a use after free is still caught there.
class BlockCache {
 public:
  static constexpr size_t kUncached = SIZE_MAX;

  // The class of an allocation of n bytes (kUncached outside the cached range)
  // and the size every block of that class is allocated with.
  static size_t classOf(size_t n, size_t& rounded) {
    if (n <= kSmallest || n > kLargest) {
      rounded = n;
      return kUncached;
    }
    return Classes::of(n, rounded);
  }

  void* take(size_t c, size_t rounded) {
    if (c == kUncached || !enabled_.load(std::memory_order_relaxed)) return nullptr;
    Bin& bin = bins_[c];
    std::lock_guard lock(bin.mutex);
    if (bin.count == 0) return nullptr;
    bytes_.fetch_sub(rounded, std::memory_order_relaxed);
    return bin.blocks[--bin.count];
  }
  // False when the block is not kept; the caller frees it.
  bool give(void* raw, size_t c, size_t rounded) {
    if (c == kUncached || !enabled_.load(std::memory_order_relaxed)) return false;
    if (bytes_.load(std::memory_order_relaxed) + rounded > kMaxBytes) return false;
    Bin& bin = bins_[c];
    std::lock_guard lock(bin.mutex);
    if (bin.count >= kPerBin) return false;
    bin.blocks[bin.count++] = raw;
    bytes_.fetch_add(rounded, std::memory_order_relaxed);
    return true;
  }
  void enable(bool on) {
    enabled_.store(on && kEnabled, std::memory_order_relaxed);
    if (!on) trim();
  }
  // Frees every kept block.
  void trim() {
    if (bytes_.load(std::memory_order_relaxed) == 0) return;
    for (size_t c = 0; c < kClasses; ++c) {
      Bin& bin = bins_[c];
      std::lock_guard lock(bin.mutex);
      if (bin.count == 0) continue;
      bytes_.fetch_sub(bin.count * classSize(c), std::memory_order_relaxed);
      while (bin.count > 0) forgetAndFree(bin.blocks[--bin.count]);
    }
  }

 private:
  static constexpr bool kEnabled = kBlockReuseBuilt;
  // Smaller blocks are kept per thread (SmallBlockCache): through these shared
  // bins, one lock per block, reusing them cost more than it saved.
  static constexpr int kSmallestShift = 13;
  static constexpr size_t kSmallest = size_t{1} << kSmallestShift;
  static constexpr size_t kStepsPerDoubling = 32;
  static constexpr size_t kLargest = size_t{4} << 20;
  static constexpr size_t kClasses = (22 - kSmallestShift) * kStepsPerDoubling;  // up to 2^22
  static constexpr uint32_t kPerBin = 64;
  // Checked before a block is kept, so concurrent gives may pass it by a few blocks.
  static constexpr uint64_t kMaxBytes = uint64_t{8} << 20;

  using Classes = SizeClasses<kSmallestShift, kStepsPerDoubling>;
  static size_t classSize(size_t c) { return Classes::sizeOf(c); }

  struct Bin {
    std::mutex mutex;
    uint32_t count = 0;
    void* blocks[kPerBin];
  };
  Bin bins_[kClasses];
  std::atomic<uint64_t> bytes_{0};  // the sizes of the kept blocks
  std::atomic<bool> enabled_{kEnabled};
};

// Made on the first block of a cached size, so a core that only ever moves
// small records (an idle one) does not carry the bins; outlives every static
// destructor, like the live-block set.
std::atomic<BlockCache*> theBlockCache{nullptr};

BlockCache& blockCache() {
  static BlockCache* cache = [] {
    auto* made = new BlockCache;
    theBlockCache.store(made, std::memory_order_release);
    return made;
  }();
  return *cache;
}

// Blocks of 8 KiB and less (log records, text, small frames), kept for reuse
// per thread. They too are allocated by a poster and freed by the dispatcher:
// through the C library each pair takes the poster's arena lock on both cores,
// and through shared bins a bin lock, so either way the two threads meet on a
// lock for every event. Here each thread keeps up to kBatch freed blocks per
// class in a magazine of its own and trades whole magazines with a shared
// depot, one lock per kBatch blocks. Classes are 8 steps per doubling (at most
// 12.5% more). A thread keeps at most kThreadBytes, the depot kDepotBytes; the
// depot is emptied when the dispatcher has been idle for a second, and a
// thread's magazines go to the depot when the thread ends.
class SmallBlockCache {
 public:
  static constexpr size_t kUncached = SIZE_MAX;

  static size_t classOf(size_t n, size_t& rounded) {
    if (n > kLargest) {
      rounded = n;
      return kUncached;
    }
    if (n <= kSmallest) {
      rounded = kSmallest;
      return 0;
    }
    return 1 + Classes::of(n, rounded);
  }

  void* take(size_t c) {
    if (c == kUncached || !enabled_.load(std::memory_order_relaxed)) return nullptr;
    ThreadCache* mine = threadCache(true);
    if (mine == nullptr) return nullptr;
    Magazine& m = mine->magazines[c];
    if (m.count == 0) {
      if (!refill(m, c)) return nullptr;
      mine->bytes += m.count * classSize(c);
    }
    mine->bytes -= classSize(c);
    return m.blocks[--m.count];
  }

  // False when the block is not kept; the caller frees it.
  bool give(void* raw, size_t c) {
    if (c == kUncached || !enabled_.load(std::memory_order_relaxed)) return false;
    ThreadCache* mine = threadCache(true);
    if (mine == nullptr) return false;
    Magazine& m = mine->magazines[c];
    const size_t size = classSize(c);
    if (m.count == kBatch || mine->bytes + size > kThreadBytes) {
      // A full magazine goes to the depot whole; past the thread's bound the
      // block is not kept.
      if (m.count == 0 || !spill(m, c)) return false;
      mine->bytes -= m.count * size;
      m.count = 0;
    }
    m.blocks[m.count++] = raw;
    mine->bytes += size;
    return true;
  }

  void enable(bool on) {
    enabled_.store(on && kEnabled, std::memory_order_relaxed);
    if (!on) trim();
  }

  // Frees this thread's blocks and the depot's.
  void trim() {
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
      std::lock_guard lock(d.mutex);
      depotBytes_.fetch_sub(d.blocks.size() * classSize(c), std::memory_order_relaxed);
      for (void* raw : d.blocks) forgetAndFree(raw);
      d.blocks.clear();
      d.blocks.shrink_to_fit();
    }
  }

 private:
  static constexpr bool kEnabled = kBlockReuseBuilt;
  static constexpr int kSmallestShift = 6;
  static constexpr size_t kSmallest = size_t{1} << kSmallestShift;  // class 0: up to 64 bytes
  static constexpr size_t kLargest = size_t{8} << 10;
  static constexpr size_t kStepsPerDoubling = 8;
  static constexpr size_t kClasses = 1 + (13 - kSmallestShift) * kStepsPerDoubling;
  static constexpr uint32_t kBatch = 16;
  static constexpr uint64_t kThreadBytes = uint64_t{256} << 10;
  static constexpr uint64_t kDepotBytes = uint64_t{2} << 20;

  // Class 0 holds everything up to kSmallest; the classes above it follow.
  using Classes = SizeClasses<kSmallestShift, kStepsPerDoubling>;
  static size_t classSize(size_t c) { return c == 0 ? kSmallest : Classes::sizeOf(c - 1); }

  struct Magazine {
    uint32_t count = 0;
    void* blocks[kBatch];
  };
  struct ThreadCache {
    Magazine magazines[kClasses];
    uint64_t bytes = 0;
  };
  struct Depot {
    std::mutex mutex;
    std::vector<void*> blocks;  // whole magazines, kBatch at a time
  };

  // Owns a thread's magazines; at the thread's end they go to the depot, or
  // back to the C library where the depot is full.
  struct ThreadCacheOwner {
    SmallBlockCache* cache = nullptr;
    ThreadCache* magazines = nullptr;
    ~ThreadCacheOwner() {
      if (magazines == nullptr) return;
      for (size_t c = 0; c < kClasses; ++c) {
        Magazine& m = magazines->magazines[c];
        if (m.count == 0 || cache->spill(m, c)) continue;
        while (m.count > 0) forgetAndFree(m.blocks[--m.count]);
      }
      delete magazines;
    }
  };

  ThreadCache* threadCache(bool make) {
    thread_local ThreadCacheOwner owner;
    if (owner.magazines == nullptr && make) {
      owner.cache = this;
      owner.magazines = new (std::nothrow) ThreadCache;
    }
    return owner.magazines;
  }

  // Moves a whole magazine into the depot; false when the depot is full.
  bool spill(const Magazine& m, size_t c) {
    const uint64_t bytes = m.count * classSize(c);
    if (depotBytes_.load(std::memory_order_relaxed) + bytes > kDepotBytes) return false;
    Depot& d = depots_[c];
    std::lock_guard lock(d.mutex);
    try {
      d.blocks.insert(d.blocks.end(), m.blocks, m.blocks + m.count);
    } catch (const std::bad_alloc&) {
      return false;
    }
    depotBytes_.fetch_add(bytes, std::memory_order_relaxed);
    return true;
  }

  // Fills an empty magazine from the depot; false when it has none of class c.
  bool refill(Magazine& m, size_t c) {
    Depot& d = depots_[c];
    std::lock_guard lock(d.mutex);
    if (d.blocks.empty()) return false;
    const size_t n = std::min<size_t>(kBatch, d.blocks.size());
    std::copy(d.blocks.end() - static_cast<ptrdiff_t>(n), d.blocks.end(), m.blocks);
    d.blocks.resize(d.blocks.size() - n);
    m.count = static_cast<uint32_t>(n);
    depotBytes_.fetch_sub(n * classSize(c), std::memory_order_relaxed);
    return true;
  }

  Depot depots_[kClasses];
  std::atomic<uint64_t> depotBytes_{0};
  std::atomic<bool> enabled_{kEnabled};
};

SmallBlockCache& smallBlockCache() {
  // Outlives every static destructor and every thread's magazines.
  static SmallBlockCache* cache = new SmallBlockCache;
  return *cache;
}

std::atomic<BlockReleaseListener*> releaseListener{nullptr};

// The last reference is gone: the block leaves the accounting and is kept for
// reuse or freed.
void releaseMemory(void* data) {
  // Woken while the block still exists, so its address cannot yet belong to a
  // newer result of another search.
  if (BlockReleaseListener* listener = releaseListener.load(std::memory_order_acquire)) listener->onBlockReleased(data);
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
      std::lock_guard lock(live.mutex);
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
  auto& live = liveBlocks(data);
  std::unique_lock lock(live.mutex);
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
  lock.unlock();
  releaseMemory(data);
  return true;
}

void trimBlockCache() {
  smallBlockCache().trim();
  if (BlockCache* cache = theBlockCache.load(std::memory_order_acquire)) cache->trim();
}

void setBlockReuse(bool enabled) {
  smallBlockCache().enable(enabled);
  blockCache().enable(enabled);
}

uint32_t blockRefCount(const void* data) {
  return headerOf(data)->refCount.load(std::memory_order_acquire);
}

}  // namespace tl::core
