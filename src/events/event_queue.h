// EventQueue: the records waiting for the dispatcher, by value, appended by
// any thread and taken in order by the one dispatcher. The mutex is held only
// to append, take or wait, and by the status writer across the file write, so
// that posters wait until the stored status is complete.
#pragma once

#include <dvrcore/plugin_api.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "base/cache_line.h"
#include "base/cpu_relax.h"
#include "base/mutex.h"
#include "events/record_queue.h"

namespace tl::core {

struct TestPeer;

// On cache lines of its own: posters and the dispatcher write its words on
// every event, and nothing other threads read per event may share them.
class alignas(kCacheLine) EventQueue {
 public:
  // What a take found: records, a period without any (idle), or a stop with
  // the queue empty.
  enum class Take { records, idle, stopped };

  EventQueue() = default;
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Any thread. Appends a copy of `record` and wakes a waiting dispatcher.
  // False when the ring cannot grow or the dispatcher has finished (nothing
  // was appended): a record no dispatcher will take is refused, not lost.
  // Inline: it is the poster's share of every event.
  inline bool append(const EventParms& record) EXCLUDES(mutex_);

  // The dispatcher. Waits up to `periodNs` for records (first watching the
  // append count for a moment when `pollFirst`), then takes up to `max` of
  // them into `out`. `taken` and `left` say how many it took and how many
  // stay queued; `pollFirst` becomes whether the wait ended soon enough that
  // the next one should watch first. Stops waiting once `stop` is set.
  Take take(EventParms* out, size_t max, size_t& taken, uint64_t& left, bool& pollFirst,
            const std::atomic<uint8_t>& stop) EXCLUDES(mutex_);

  // Any thread, after the stop flag was set: a dispatcher about to wait sees
  // it, one that waits is woken.
  void wakeForStop() EXCLUDES(mutex_);

  // Any thread: the number of queued records, and copies of them in order.
  size_t size() const EXCLUDES(mutex_);
  std::vector<EventParms> snapshot() const EXCLUDES(mutex_);
  // Removes every queued record and returns them, in order; their blocks keep
  // the queue's reference, which the caller now holds.
  std::vector<EventParms> takeAll() EXCLUDES(mutex_);

  // The queue's mutex, for the status writer, which holds it across the
  // status file write.
  Mutex& mutex() RETURN_CAPABILITY(mutex_) { return mutex_; }

 private:
  friend struct TestPeer;

  // The dispatcher, without the mutex: returns once a record was appended
  // after `appendedBefore` was read, `stop` was set, or the poll time passed.
  void pollBriefly(uint64_t appendedBefore, const std::atomic<uint8_t>& stop) const;

  // Pauses a poster spends trying for the mutex before it blocks.
  static constexpr int kLockTries = 32;

  mutable Mutex mutex_;
  CondVar wake_;  // the dispatcher waits here; posters and the stop signal it
  RecordQueue records_ GUARDED_BY(mutex_);
  // Records ever appended; written under the mutex, read without it by a
  // dispatcher that polls briefly before it sleeps.
  std::atomic<uint64_t> appended_{0};
  // Set while the dispatcher waits on wake_: a poster signals only then, so a
  // busy dispatcher costs posters no wake-up call.
  bool dispatcherWaiting_ GUARDED_BY(mutex_) = false;
  // Set when a take found the stop with the queue empty: the dispatcher has
  // returned for good. A poster that saw no stop yet may still come to append.
  bool finished_ GUARDED_BY(mutex_) = false;
};

inline bool EventQueue::append(const EventParms& record) {
  bool appended = true, wake = false;
  // The dispatcher holds the mutex only to take a few records: a poster that
  // finds it taken gets it after a few pauses, where sleeping in the kernel
  // would cost it and the dispatcher a system call each.
  for (int tries = 0; !mutex_.tryLock(); ++tries) {
    if (tries == kLockTries) {
      mutex_.lock();
      break;
    }
    cpuRelax();
  }
  if (finished_) {
    appended = false;
  } else {
    try {
      records_.push_back(record);
      appended_.store(appended_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
      wake = dispatcherWaiting_;
    } catch (const std::bad_alloc&) {
      appended = false;
    }
  }
  mutex_.unlock();
  if (wake) wake_.notifyOne();
  return appended;
}

}  // namespace tl::core
