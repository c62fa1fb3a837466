#include "events/event_queue.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "base/clock.h"
#include "base/cpu_relax.h"
#include "events/dispatcher.h"

namespace tl::core {

namespace {
bool isSet(const std::atomic<uint8_t>& stop) { return stop.load(std::memory_order_acquire) != 0; }
}  // namespace

// Events of a stream usually come a few microseconds apart: a dispatcher that
// slept after each one would cost every poster a wake-up system call and itself
// a context switch. It watches the append count for a short while first; the
// bound keeps what a quiet stream costs in spinning small.
void EventQueue::pollBriefly(uint64_t appendedBefore, const std::atomic<uint8_t>& stop) const {
  // A few pauses cover a poster on the other core; after them the dispatcher
  // yields its core at each look, so a poster waiting for a core runs first.
  constexpr uint32_t kPauses = 64;
  const int64_t until = steadyNowNs() + kDispatchPollNs;
  for (uint32_t i = 0; appended_.load(std::memory_order_acquire) == appendedBefore; ++i) {
    if (i < kPauses) {
      cpuRelax();
      continue;
    }
    if (isSet(stop) || steadyNowNs() > until) return;
    sched_yield();
  }
}

EventQueue::Take EventQueue::take(EventParms* out, size_t max, size_t& taken, uint64_t& left, bool& pollFirst,
                                  const std::atomic<uint8_t>& stop) {
  using std::chrono::nanoseconds;
  using std::chrono::steady_clock;
  mutex_.lock();
  if (pollFirst && records_.empty() && !isSet(stop)) {
    mutex_.unlock();
    pollBriefly(appended_.load(std::memory_order_relaxed), stop);
    mutex_.lock();
  }
  if (records_.empty()) {
    // One period of the monotonic clock, restarted after every event and
    // every idle wake-up; posters signal only while the dispatcher waits.
    const auto waitStart = steady_clock::now();
    const auto deadline = waitStart + nanoseconds(kDispatchPeriodNs);
    bool periodOver = false;
    dispatcherWaiting_ = true;
    while (records_.empty() && !isSet(stop) && !periodOver)
      periodOver = wake_.waitUntil(mutex_, deadline) == std::cv_status::timeout;
    dispatcherWaiting_ = false;
    // Only a wait that ended within kDenseGapNs makes the next one watch
    // first: a paced stream then sleeps at once and costs no spinning.
    pollFirst = !periodOver && steady_clock::now() - waitStart < nanoseconds(kDenseGapNs);
    if (records_.empty()) {
      const bool stopped = isSet(stop);
      if (!stopped) records_.releaseSpareRoom();
      finished_ = stopped;
      mutex_.unlock();
      return stopped ? Take::stopped : Take::idle;
    }
  }
  taken = std::min(records_.size(), max);
  for (size_t i = 0; i < taken; ++i) {
    out[i] = records_.front();
    records_.pop_front();
  }
  left = records_.size();
  mutex_.unlock();
  return Take::records;
}

void EventQueue::wakeForStop() {
  // Taking the mutex orders the flag before a dispatcher that is about to wait.
  { MutexLock lock(mutex_); }
  wake_.notifyOne();
}

size_t EventQueue::size() const {
  MutexLock lock(mutex_);
  return records_.size();
}

std::vector<EventParms> EventQueue::snapshot() const {
  MutexLock lock(mutex_);
  return {records_.begin(), records_.end()};
}

std::vector<EventParms> EventQueue::takeAll() {
  MutexLock lock(mutex_);
  std::vector<EventParms> all(records_.begin(), records_.end());
  records_.clear();
  return all;
}

}  // namespace tl::core
