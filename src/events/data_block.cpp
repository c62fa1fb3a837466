#include "events/data_block.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_set>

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

// The set of live blocks: one lock per allocation, per free and per checked
// decref; never taken on the delivery path.
struct LiveBlocks {
  std::mutex mutex;
  std::unordered_set<const void*> set;
};

LiveBlocks& liveBlocks() {
  static LiveBlocks* blocks = new LiveBlocks;  // outlives every static destructor
  return *blocks;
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
  const uint64_t blockSize = uint64_t{dataLength} + kBlockHeaderSize;
  void* raw = std::malloc(blockSize);
  if (raw == nullptr) return nullptr;
  auto* h = new (raw) BlockHeader{blockSize, {0}, 0};
  void* data = static_cast<uint8_t*>(raw) + kBlockHeaderSize;
  try {
    auto& live = liveBlocks();
    std::lock_guard lock(live.mutex);
    live.set.insert(data);
  } catch (const std::bad_alloc&) {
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
    auto& live = liveBlocks();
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
  auto& live = liveBlocks();
  std::unique_lock lock(live.mutex);
  if (live.set.find(data) == live.set.end()) return false;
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
