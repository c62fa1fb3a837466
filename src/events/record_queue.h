// The FIFO of queued event records: a ring of records by value that grows by
// doubling, so appending and taking allocate nothing once the ring has room.
// A plain deque allocates a node for every two 224-byte records and frees it
// on the other thread, which cost more than the rest of a hand-off. Not
// thread-safe: the event queue's mutex guards it.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <new>

#include <dvrcore/plugin_api.h>

namespace tl::core {

class RecordQueue {
 public:
  // Throws std::bad_alloc when the ring cannot grow (the record is not added).
  void push_back(const EventParms& record) {
    if (count_ == capacity_) grow();
    slots_[(head_ + count_) & (capacity_ - 1)] = record;
    ++count_;
  }
  // REQUIRES: !empty().
  void pop_front() {
    head_ = (head_ + 1) & (capacity_ - 1);
    if (--count_ == 0) head_ = 0;
  }
  void clear() {
    while (!empty()) pop_front();
  }
  // Gives back the room a burst left behind, once the queue is empty; called
  // when the queue has been quiet for a while, so steady traffic keeps its ring.
  void releaseSpareRoom() {
    if (count_ != 0 || capacity_ <= kKeptCapacity) return;
    slots_.reset();
    capacity_ = 0;
  }

  EventParms& front() { return slots_[head_]; }
  const EventParms& front() const { return slots_[head_]; }
  EventParms& back() { return (*this)[count_ - 1]; }
  const EventParms& back() const { return (*this)[count_ - 1]; }
  EventParms& operator[](size_t i) { return slots_[(head_ + i) & (capacity_ - 1)]; }
  const EventParms& operator[](size_t i) const { return slots_[(head_ + i) & (capacity_ - 1)]; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = EventParms;
    using difference_type = std::ptrdiff_t;
    using pointer = const EventParms*;
    using reference = const EventParms&;
    const_iterator(const RecordQueue* queue, size_t index) : queue_(queue), index_(index) {}
    reference operator*() const { return (*queue_)[index_]; }
    pointer operator->() const { return &(*queue_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    const RecordQueue* queue_;
    size_t index_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, count_}; }

 private:
  static constexpr size_t kKeptCapacity = 1024;  // 224 KiB of records

  void grow() {
    const size_t bigger = capacity_ == 0 ? 64 : capacity_ * 2;
    std::unique_ptr<EventParms[]> fresh(new EventParms[bigger]);
    for (size_t i = 0; i < count_; ++i) fresh[i] = (*this)[i];
    slots_ = std::move(fresh);
    capacity_ = bigger;
    head_ = 0;
  }

  std::unique_ptr<EventParms[]> slots_;
  size_t capacity_ = 0;  // a power of two, or 0
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace tl::core
