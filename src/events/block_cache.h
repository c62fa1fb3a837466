// Freed blocks kept for reuse, so the C library is not asked on every event:
// any thread may take and give blocks; each bin and depot has its own mutex, a
// thread's magazines are its own. The cache classes are internal to events/
// (allocateBlock and the free path in data_block.cpp); trimBlockCache and
// setBlockReuse are for the dispatcher, benchmarks and tests. The kept raw
// memory ([Holders][BlockHeader]...) stays in the live-block set; what is not
// kept goes back through forgetAndFree.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace tl::core {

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

// Frees the blocks kept for reuse: the shared ones and the calling thread's own
// (other threads keep theirs, within a small bound, until they end). Any
// thread; the dispatcher calls it when idle.
void trimBlockCache();
// Turns the reuse of freed blocks off (freeing the kept ones) or back on; on by
// default except in sanitizer builds. For benchmarks that show its effect.
void setBlockReuse(bool enabled);

// Sets the C library's trim and mmap thresholds for frame-sized blocks; call
// once, before the first block is allocated. Returns true.
bool tuneAllocator();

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
// and is emptied whenever the dispatcher has been idle for a second. Sanitizer
// builds keep nothing, so a use after free is still caught there. Any thread;
// one bin lock per block.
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

  // take and give run on every allocation and free of their sizes: always
  // inlined into allocateBlock and the free path, their one caller each, so
  // that path makes no call for them.
  [[gnu::always_inline]] void* take(size_t c, size_t rounded) {
    if (c == kUncached || !enabled_.load(std::memory_order_relaxed)) return nullptr;
    Bin& bin = bins_[c];
    MutexLock lock(bin.mutex);
    if (bin.count == 0) return nullptr;
    bytes_.fetch_sub(rounded, std::memory_order_relaxed);
    return bin.blocks[--bin.count];
  }
  // False when the block is not kept; the caller frees it.
  [[gnu::always_inline]] bool give(void* raw, size_t c, size_t rounded) {
    if (c == kUncached || !enabled_.load(std::memory_order_relaxed)) return false;
    if (bytes_.load(std::memory_order_relaxed) + rounded > kMaxBytes) return false;
    Bin& bin = bins_[c];
    MutexLock lock(bin.mutex);
    if (bin.count >= kPerBin) return false;
    bin.blocks[bin.count++] = raw;
    bytes_.fetch_add(rounded, std::memory_order_relaxed);
    return true;
  }
  void enable(bool on);
  // Frees every kept block.
  void trim();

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
    Mutex mutex;
    uint32_t count GUARDED_BY(mutex) = 0;
    void* blocks[kPerBin] GUARDED_BY(mutex);
  };
  Bin bins_[kClasses];
  std::atomic<uint64_t> bytes_{0};  // the sizes of the kept blocks; atomic, no lock
  std::atomic<bool> enabled_{kEnabled};  // atomic, no lock
};

// The one shared BlockCache, made on the first block of a cached size.
BlockCache& blockCache();

// Blocks of 8 KiB and less (log records, text, small frames), kept for reuse
// per thread. They too are allocated by a poster and freed by the dispatcher:
// through the C library each pair takes the poster's arena lock on both cores,
// and through shared bins a bin lock, so either way the two threads meet on a
// lock for every event. Here each thread keeps up to kBatch freed blocks per
// class in a magazine of its own and trades whole magazines with a shared
// depot, one lock per kBatch blocks. Classes are 8 steps per doubling (at most
// 12.5% more). A thread keeps at most kThreadBytes, the depot kDepotBytes; the
// depot is emptied when the dispatcher has been idle for a second, and a
// thread's magazines go to the depot when the thread ends. Any thread; each
// works on its own magazines.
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

  // Always inlined, as BlockCache's take and give are.
  [[gnu::always_inline]] void* take(size_t c) {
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
  [[gnu::always_inline]] bool give(void* raw, size_t c) {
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

  void enable(bool on);
  // Frees this thread's blocks and the depot's.
  void trim();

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

  // Owned by one thread (threadCache), which alone reads and writes it.
  struct Magazine {
    uint32_t count = 0;
    void* blocks[kBatch];
  };
  struct ThreadCache {
    Magazine magazines[kClasses];
    uint64_t bytes = 0;
  };
  struct Depot {
    Mutex mutex;
    std::vector<void*> blocks GUARDED_BY(mutex);  // whole magazines, kBatch at a time
  };

  // Owns a thread's magazines; at the thread's end they go to the depot, or
  // back to the C library where the depot is full. Thread-local: only its
  // thread touches it.
  struct ThreadCacheOwner {
    SmallBlockCache* cache = nullptr;
    ThreadCache* magazines = nullptr;
    ~ThreadCacheOwner();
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
    MutexLock lock(d.mutex);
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
    MutexLock lock(d.mutex);
    if (d.blocks.empty()) return false;
    const size_t n = std::min<size_t>(kBatch, d.blocks.size());
    std::copy(d.blocks.end() - static_cast<ptrdiff_t>(n), d.blocks.end(), m.blocks);
    d.blocks.resize(d.blocks.size() - n);
    m.count = static_cast<uint32_t>(n);
    depotBytes_.fetch_sub(n * classSize(c), std::memory_order_relaxed);
    return true;
  }

  Depot depots_[kClasses];
  std::atomic<uint64_t> depotBytes_{0};  // the sizes of the depot's blocks; atomic, no lock
  std::atomic<bool> enabled_{kEnabled};  // atomic, no lock
};

// The one shared SmallBlockCache; outlives every static destructor and every
// thread's magazines.
SmallBlockCache& smallBlockCache();

}  // namespace tl::core
