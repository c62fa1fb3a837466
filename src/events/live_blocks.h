// Internal to events/ (the allocator): the set of every block from
// allocateBlock, alive or kept for reuse, until its memory goes back to the C
// library, so a decref from outside is checked before it touches memory. Any
// thread; each shard's set is guarded by the shard's mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "events/data_block.h"

namespace tl::core {

// The data pointers of the live blocks: an open-addressing table with linear
// probing, so adding and removing a block allocates nothing (the table only
// grows, by doubling, when it is half full). Not thread-safe: every member is
// guarded by the lock of the LiveBlocks shard that owns the set.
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

// One shard of the known blocks, by pointer, so that the poster adding a block
// and the dispatcher removing another rarely meet on one lock. A checked decref
// may read the holder bits of any known block (a kept one has none set), and
// while it holds the shard's lock the block's memory cannot go away. One short
// lock per allocation and free that reaches the C library and per checked
// decref.
struct LiveBlocks {
  Mutex mutex;
  PointerSet set GUARDED_BY(mutex);
};
inline constexpr size_t kLiveShards = 16;

// The shard that lists data. Any thread.
LiveBlocks& liveBlocks(const void* data);

// Gives a block's memory back to the C library, after it left the known set.
// REQUIRES: raw is the memory of a block that is neither alive nor kept.
void forgetAndFree(void* raw);

}  // namespace tl::core
