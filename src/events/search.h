// Search requests: one shared copy of a request fanned out to a thread per
// plug-in that answers searches, results admitted only from those threads and
// paced one data block at a time, and cancellation by search identity.
//
// Threads: a request arrives on any posting thread; each search thread runs one
// plug-in's search call and posts its results from it; blocks are released on
// the dispatcher thread or a thread posting a decref. Lock order: `mutex_`
// before any StoredProvider::mutex; no lock is held while plug-in code runs.
#pragma once

#include <dvrcore/plugin_api.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/mutex.h"
#include "events/data_block.h"
#include "plugin/call_trace.h"
#include "plugin/plugin_observer.h"

namespace tl::core {

class DvrCore;
class Plugin;

// The search identity of a request, result or cancel: the low 32 bits of its
// destination, compared as a whole.
inline uint32_t searchIdOf(const EventParms& event) { return static_cast<uint32_t>(event.destination); }

// One request's shared copy, held by every search thread of the request. The
// record's data points at the copy owned here, valid for the whole life of the
// object, so every plug-in call sees the request's data and length together.
// The copy goes with the last reference, once the poster has started every
// search thread and each of their calls has returned.
class AsyncEvent {
 public:
  // Copies the record and its data. Null when the data copy cannot be
  // allocated: then no search may start on it.
  static std::shared_ptr<AsyncEvent> copyOf(const EventParms& request);
  // Queues the requester's end event when endWith was called.
  ~AsyncEvent();
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;
  EventParms& record() { return record_; }

  // The poster, before it shares the copy: the request asked for the end
  // event, which `core` queues when the copy goes. The providers' record
  // loses the flag, so they see the request as it was always posted.
  void endWith(DvrCore& core);
  // The poster, once per search thread started, before it lets go.
  void countProvider() { ++providers_; }

 private:
  AsyncEvent() = default;
  // Written by the poster before the copy is shared; the search threads then
  // only pass the record to their plug-ins' calls.
  EventParms record_{};
  std::unique_ptr<uint8_t[]> data_;
  DvrCore* endTo_ = nullptr;
  uint32_t providers_ = 0;
};

class SearchHandler final : public BlockReleaseListener {
 public:
  // One per running search thread: the data pointer of its last admitted
  // result whose block is still alive. Shared by `active` and, briefly, by
  // the thread posting a result.
  struct StoredProvider {
    Mutex mutex;
    CondVar wake;  // signalled when pending is cleared or the core stops
    const void* pending GUARDED_BY(mutex) = nullptr;
    PluginTrace* plugin = nullptr;  // set before it is shared, then read-only
  };

  SearchHandler() = default;
  SearchHandler(const SearchHandler&) = delete;
  SearchHandler& operator=(const SearchHandler&) = delete;
  // Stops being the block release listener if it still is, ends pacing waits
  // and waits for every search thread: none may outlive the state it reports to.
  ~SearchHandler();

  // Starts a detached search thread calling plugin's search entry with
  // request's record. False when the core is stopping or no thread could be
  // created. Any thread.
  bool startSearch(const std::shared_ptr<AsyncEvent>& request, std::shared_ptr<Plugin> plugin);
  // True when the calling thread is a search thread.
  bool isSearchThread();
  // A new request with this identity starts afresh.
  void forgetCancel(uint32_t id);

  // A cancel event: 0; with the query flag, 1 when its identity is cancelled, else 0.
  uint32_t cancelSearch(const EventParms& event);
  // A search result about to be queued, with the core's copy of its data (or
  // null). Refused when its search was cancelled, when the caller is not a
  // search thread, or once the core stops. With a block, waits first until the
  // thread's previous result block has been released by every holder.
  bool admitSearchResult(const EventParms& event, const void* block, ResultRefusal* why = nullptr);
  // The block whose data pointer is `data` is being freed: a search thread
  // waiting for it may post its next result. Costs one atomic read while no
  // result block is pending. Installed by setCore for the published core.
  void onBlockReleased(const void* data) override {
    if (pendingBlocks_.load(std::memory_order_acquire) != 0) wakeProducerOf(data);
  }

  // From the stop request on: pacing waits end, results are refused and no
  // search thread starts. Idempotent; any thread.
  void stop();
  // Blocks until every search thread has ended and let go of its plug-in.
  void waitForSearchThreads();
  // The plug-ins whose search calls run now, for a report ("a.so, b.so").
  std::string searchingPlugins() EXCLUDES(mutex_);


 private:
  void runSearch(std::shared_ptr<AsyncEvent> request, std::shared_ptr<Plugin> plugin) EXCLUDES(mutex_);
  void wakeProducerOf(const void* data) EXCLUDES(mutex_);

  // Taken before any StoredProvider::mutex; no lock is held while plug-in
  // code runs.
  Mutex mutex_;
  std::unordered_set<uint32_t> cancelled_ GUARDED_BY(mutex_);
  std::unordered_map<std::thread::id, std::shared_ptr<StoredProvider>> active_ GUARDED_BY(mutex_);
  std::atomic<bool> stopping_{false};       // written under mutex_, read anywhere
  std::atomic<uint32_t> pendingBlocks_{0};  // any thread: providers whose pending is set
  uint32_t threads_ GUARDED_BY(mutex_) = 0;  // search threads not yet ended
  CondVar threadsEnded_;                     // signalled when threads_ reaches 0
};

}  // namespace tl::core
