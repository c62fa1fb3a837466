// Event submission: what the core consumes itself, what it drops, and the one
// copy of the data that every receiver then shares.
#include <cstring>
#include <new>

#include "base/cpu_relax.h"
#include "core/dvr_core.h"
#include "core/statistics.h"
#include "events/data_block.h"
#include "log/log.h"

namespace tl::core {

namespace {

// Pauses a poster spends trying for the queue's mutex before it blocks.
constexpr int kLockTries = 32;
constexpr uint32_t kPostThrottled = 5;  // the poster's "dropped while memory is short"
}

uint32_t DvrCore::postEvent(EventParms& event) {
  // A record without data carries no length, so nobody reads a length without bytes.
  if (event.data == nullptr) event.dataLength = 0;

  const uint32_t kind = kindOf(event);
  // Search cancellation, packets for the daemon and protection requests are
  // consumed here by their own handlers, ahead of the decref.
  if (kind == DVR_KIND_CANCEL) return search.cancelSearch(event);
  // A packet for the daemon is copied now and sent even after a stop was
  // requested, so plug-ins can still answer while they close.
  if (kind == DVR_KIND_IPC) return sendIpc(event);
  // A protection request runs on the caller's thread and answers in its record;
  // a negative result keeps the upper half of the answer zero.
  if (kind == DVR_KIND_CRYPTO) return static_cast<uint32_t>(onCryptoEvent(event));
  if (kind == DVR_KIND_DECREF) {
    if (!releaseDataChecked(event.data, holderOf(event.source)))
      logMessage(50, "decref from {:02x} ignored: {} is not a block it holds", logIdOf(event.source),
                 event.data);
    return 0;
  }
  if (kind == DVR_KIND_LOG) {
    if ((event.flags & DVR_FLAG_QUERY) != 0) return static_cast<uint32_t>(logThreshold(logIdOf(event.source)));
    if (!handleLogEvent(event)) return isStopRequested() ? 1 : 0;
  }
  if (isStopRequested()) return 1;
  if (searchRequest(event)) return 0;
  // Live audio and video are dropped while memory is short, before anything is
  // copied; the variant kinds (0x4001, 0x4002) are never dropped.
  if ((event.flags & DVR_FLAG_LIVE) != 0 && (event.kind == DVR_KIND_VIDEO || event.kind == DVR_KIND_AUDIO) &&
      throttling.load(std::memory_order_relaxed) != 0) {
    auto& dropped = event.kind == DVR_KIND_VIDEO ? statsCounters.throttledVideo : statsCounters.throttledAudio;
    dropped.fetch_add(1, std::memory_order_relaxed);
    return kPostThrottled;
  }
  return queueEvent(event);
}

uint32_t DvrCore::queueEvent(const EventParms& event) {
  void* block = nullptr;
  if (event.dataLength > 0) {
    block = allocateBlock(event.dataLength);
    // Without the copy the event would reach receivers as a length without
    // data; it is dropped instead and the poster told so.
    if (block == nullptr) return 1;
    std::memcpy(block, event.data, event.dataLength);
  }
  // A search result is admitted only from its own search thread while its
  // search stands, after the thread's previous result block is gone.
  const bool fromAnswerer = event.source == DVR_ADDRESS_CORE || logIdOf(event.source) != 0;
  if (fromAnswerer && searchIdOf(event) != 0 && !search.admitSearchResult(event, block)) {
    if (block != nullptr) freeBlock(block);
    return 1;
  }
  retainData(block, 0);

  EventParms queued = event;
  queued.data = block;
  bool queuedOk = true, wake = false;
  {
    std::unique_lock lock(eventQueue.mutex, std::defer_lock);
    // The dispatcher holds the mutex only to take a few records: a poster that
    // finds it taken gets it after a few pauses, where sleeping in the kernel
    // would cost it and the dispatcher a system call each.
    for (int tries = 0; !lock.try_lock(); ++tries) {
      if (tries == kLockTries) {
        lock.lock();
        break;
      }
      cpuRelax();
    }
    try {
      eventQueue.records.push_back(queued);
      eventQueue.appended.store(eventQueue.appended.load(std::memory_order_relaxed) + 1, std::memory_order_release);
      wake = eventQueue.dispatcherWaiting;
    } catch (const std::bad_alloc&) {
      queuedOk = false;
    }
  }
  if (wake) eventQueue.wake.notify_one();
  if (queuedOk) return 0;
  // No room for the record: dropped like an event whose copy failed.
  releaseData(block, 0);
  return 1;
}

}  // namespace tl::core
