#include "events/data_block.h"

#include <malloc.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include "core/dvr_core.h"

namespace tl::core {

std::atomic<uint32_t> refBlockCount{0};
std::atomic<uint64_t> refBlockBytes{0};
std::array<std::atomic<uint64_t>, 256> refsHeld{};

namespace {

struct BlockHeader {
  uint64_t blockSize;
  std::atomic<uint32_t> refCount;
  uint32_t unused;
};
static_assert(sizeof(BlockHeader) == kBlockHeaderSize);
static_assert(offsetof(BlockHeader, refCount) == 8);

BlockHeader* headerOf(const void* data) {
  return reinterpret_cast<BlockHeader*>(static_cast<uint8_t*>(const_cast<void*>(data)) - kBlockHeaderSize);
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

// The set of live blocks, in shards by pointer so that the poster adding a
// block and the dispatcher removing another rarely meet on one lock. One short
// lock per allocation, per free and per checked decref; never taken on the
// delivery path.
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
void tuneAllocatorOnce() {
  static const bool tuned = [] {
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    return true;
  }();
  (void)tuned;
}

void releaseMemory(void* data) {
  // Woken while the block still exists, so its address cannot yet belong to a
  // newer result of another search.
  if (DvrCore* c = core()) c->search.onBlockReleased(data);
  BlockHeader* h = headerOf(data);
  refBlockCount.fetch_sub(1, std::memory_order_relaxed);
  refBlockBytes.fetch_sub(h->blockSize, std::memory_order_relaxed);
  h->~BlockHeader();
  std::free(h);
}

}  // namespace

void* allocateBlock(uint32_t dataLength) {
  tuneAllocatorOnce();
  const uint64_t blockSize = uint64_t{dataLength} + kBlockHeaderSize;
  void* raw = std::malloc(blockSize);
  if (raw == nullptr) return nullptr;
  auto* h = new (raw) BlockHeader{blockSize, {0}, 0};
  void* data = static_cast<uint8_t*>(raw) + kBlockHeaderSize;
  bool listed;
  {
    auto& live = liveBlocks(data);
    std::lock_guard lock(live.mutex);
    listed = live.set.insert(data);
  }
  if (!listed) {
    h->~BlockHeader();
    std::free(raw);
    return nullptr;
  }
  refBlockCount.fetch_add(1, std::memory_order_relaxed);
  refBlockBytes.fetch_add(blockSize, std::memory_order_relaxed);
  return data;
}

void freeBlock(void* data) {
  {
    auto& live = liveBlocks(data);
    std::lock_guard lock(live.mutex);
    live.set.erase(data);
  }
  releaseMemory(data);
}

void retainData(void* data, uint32_t holder) {
  if (data == nullptr) return;
  headerOf(data)->refCount.fetch_add(1, std::memory_order_relaxed);
  refsHeld[holder & 0xFF].fetch_add(1, std::memory_order_relaxed);
}

int releaseData(void* data, uint32_t holder) {
  if (data == nullptr) return 0;
  refsHeld[holder & 0xFF].fetch_sub(1, std::memory_order_relaxed);
  if (headerOf(data)->refCount.fetch_sub(1, std::memory_order_acq_rel) > 1) return 0;
  freeBlock(data);
  return 0;
}

bool releaseDataChecked(void* data, uint32_t holder) {
  if (data == nullptr) return true;
  auto& live = liveBlocks(data);
  std::unique_lock lock(live.mutex);
  if (!live.set.contains(data)) return false;
  // Never below zero: a count already at zero belongs to a block being freed.
  auto& count = headerOf(data)->refCount;
  uint32_t current = count.load(std::memory_order_acquire);
  do {
    if (current == 0) return false;
  } while (!count.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel));
  refsHeld[holder & 0xFF].fetch_sub(1, std::memory_order_relaxed);
  if (current > 1) return true;
  live.set.erase(data);
  lock.unlock();
  releaseMemory(data);
  return true;
}

uint32_t blockRefCount(const void* data) {
  return headerOf(data)->refCount.load(std::memory_order_acquire);
}

}  // namespace tl::core
