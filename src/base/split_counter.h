// Counters that several threads change all the time and that are read rarely
// (the statistics line, the shutdown report, tests).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/cache_line.h"

namespace tl::core {

// The calling thread's slot in every SplitCounter: threads take slots in turn
// as they first count, so a poster and the dispatcher nearly always differ.
inline size_t splitCounterSlot(size_t slots) {
  static std::atomic<size_t> nextThread{0};
  thread_local const size_t thread = nextThread.fetch_add(1, std::memory_order_relaxed);
  return thread % slots;
}

// Each thread adds to a slot on a cache line of its own and a read sums the
// slots, so a block allocated on one core and freed on another does not move
// the counter's cache line between them twice per event. Unsigned arithmetic
// wraps, so a slot that only ever subtracts still sums right. A read is exact
// once the changes it should see are done, like a read of one atomic.
template <typename T>
class SplitCounter {
 public:
  void fetch_add(T value, std::memory_order order = std::memory_order_seq_cst) {
    slots_[splitCounterSlot(kSlots)].value.fetch_add(value, order);
  }
  void fetch_sub(T value, std::memory_order order = std::memory_order_seq_cst) {
    slots_[splitCounterSlot(kSlots)].value.fetch_sub(value, order);
  }
  T load(std::memory_order order = std::memory_order_seq_cst) const {
    T sum = 0;
    for (const auto& slot : slots_) sum += slot.value.load(order);
    return sum;
  }
  operator T() const { return load(); }  // as for an atomic: the summed value

 private:
  static constexpr size_t kSlots = 8;
  struct alignas(kCacheLine) Slot {
    std::atomic<T> value{0};
  };
  Slot slots_[kSlots];
};

}  // namespace tl::core
