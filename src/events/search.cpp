#include "events/search.h"

#include <cstring>
#include <new>
#include <system_error>

#include "base/alt_stack.h"
#include "core/dvr_core.h"
#include "base/stats_counters.h"
#include "log/log.h"
#include "plugin/plugin.h"

namespace tl::core {

std::shared_ptr<AsyncEvent> AsyncEvent::copyOf(const EventParms& request) {
  std::shared_ptr<AsyncEvent> copy(new (std::nothrow) AsyncEvent);
  if (copy == nullptr) return nullptr;
  copy->record_ = request;
  if (request.dataLength > 0) {
    copy->data_.reset(new (std::nothrow) uint8_t[request.dataLength]);
    if (copy->data_ == nullptr) return nullptr;
    std::memcpy(copy->data_.get(), request.data, request.dataLength);
  }
  copy->record_.data = copy->data_.get();
  return copy;
}

AsyncEvent::~AsyncEvent() {
  if (endTo_ != nullptr) endTo_->queueSearchEnd(record_.destination, providers_);
}

void AsyncEvent::endWith(DvrCore& core) {
  endTo_ = &core;
  record_.flags &= ~DVR_FLAG_SEARCH_END;
}

bool DvrCore::searchRequest(const EventParms& event) {
  // Only a poster without an id asks; the core and plug-ins with an id answer.
  if (event.source == DVR_ADDRESS_CORE || logIdOf(event.source) != 0) return false;
  const uint32_t id = searchIdOf(event);
  if (id == 0) return false;
  // A requester that asked for the end gets exactly one per request taken,
  // also when no search call starts.
  const bool wantsEnd = (event.flags & DVR_FLAG_SEARCH_END) != 0;
  const auto nothingStarts = [&] {
    if (wantsEnd) queueSearchEnd(event.destination, 0);
    return true;
  };
  if (event.dataLength == 0 || event.data == nullptr) return nothingStarts();
  search_.forgetCancel(id);
  // A search does not start searches.
  if (search_.isSearchThread()) return nothingStarts();

  const auto request = AsyncEvent::copyOf(event);
  if (request == nullptr) {
    logMessage(75, "search {:08x} dropped: no memory for its {} bytes", id, event.dataLength);
    return nothingStarts();
  }
  if (wantsEnd) request->endWith(*this);
  const auto list = pluginList();
  if (list != nullptr)
    for (const auto& plugin : *list)
      if (plugin->isSearchProvider() && search_.startSearch(request, plugin)) request->countProvider();
  statsCounters.searchRequests.fetch_add(1, std::memory_order_relaxed);
  // The last search call to return, or this line when none started, lets go
  // of the copy; the end event goes out then.
  return true;
}

void DvrCore::queueSearchEnd(uint64_t destination, uint32_t providers) noexcept {
  // Nothing new is queued once a stop was requested; "Close" ends the search.
  if (isStopRequested()) return;
  EventBase<static_cast<uint32_t>(DVR_FLAG_STORED | DVR_FLAG_SEARCH_END), static_cast<uint32_t>(DVR_KIND_CANCEL)> end;
  end.source = DVR_ADDRESS_CORE;
  end.destination = destination;
  end.param = providers;
  // Queued directly: it is no result, so no search thread need admit it, and
  // no block means nothing to copy or release.
  (void)eventQueue_.append(end);
}

SearchHandler::~SearchHandler() {
  removeBlockReleaseListener(this);
  stop();
  waitForSearchThreads();
}

bool SearchHandler::startSearch(const std::shared_ptr<AsyncEvent>& request, std::shared_ptr<Plugin> plugin) {
  {
    MutexLock lock(mutex_);
    // Counted before the thread exists, so a wait that starts now covers it.
    if (stopping_.load(std::memory_order_relaxed)) return false;
    ++threads_;
  }
  try {
    // A copy the lambda owns (a capture of the const reference would stay
    // const and be copied, not moved): runSearch then drops the last
    // reference before the thread counts as ended, and the end event with it.
    std::thread([this, request = std::shared_ptr<AsyncEvent>(request), plugin]() mutable {
      runSearch(std::move(request), std::move(plugin));
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    const std::string name = plugin->fileName();
    {
      MutexLock lock(mutex_);
      if (--threads_ == 0) threadsEnded_.notifyAll();
    }
    logMessage(75, "no search thread for {}: {}", name, e.what());
    return false;
  }
}

void SearchHandler::runSearch(std::shared_ptr<AsyncEvent> request, std::shared_ptr<Plugin> plugin) {
  provideAltStack();
  setThreadRole(ThreadRole::search, plugin->trace());
  const auto self = std::this_thread::get_id();
  bool entered = false;
  try {
    auto provider = std::make_shared<StoredProvider>();
    provider->plugin = plugin->trace();
    MutexLock lock(mutex_);
    active_.emplace(self, std::move(provider));
    entered = true;
  } catch (const std::bad_alloc&) {
  }
  if (entered) plugin->deliverSearch(request->record());

  // The references go before the thread counts as ended: the last one may
  // close and unload the plug-in, which must happen while the core still waits.
  plugin.reset();
  request.reset();

  MutexLock lock(mutex_);
  if (const auto it = active_.find(self); it != active_.end()) {
    {
      MutexLock providerLock(it->second->mutex);
      if (it->second->pending != nullptr) pendingBlocks_.fetch_sub(1, std::memory_order_release);
    }
    active_.erase(it);
  }
  // Notified under the lock: a waiter cannot return and destroy the handler
  // before this thread is done with it.
  if (--threads_ == 0) threadsEnded_.notifyAll();
}

bool SearchHandler::isSearchThread() {
  MutexLock lock(mutex_);
  return active_.find(std::this_thread::get_id()) != active_.end();
}

void SearchHandler::forgetCancel(uint32_t id) {
  MutexLock lock(mutex_);
  cancelled_.erase(id);
}

uint32_t SearchHandler::cancelSearch(const EventParms& event) {
  const uint32_t id = searchIdOf(event);
  if ((event.flags & DVR_FLAG_QUERY) != 0) {
    MutexLock lock(mutex_);
    return cancelled_.count(id) != 0 ? 1 : 0;
  }
  {
    MutexLock lock(mutex_);
    cancelled_.insert(id);
  }
  statsCounters.searchCancels.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

bool SearchHandler::admitSearchResult(const EventParms& event, const void* block, ResultRefusal* why) {
  const auto refuse = [why](ResultRefusal reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  std::shared_ptr<StoredProvider> provider;
  {
    MutexLock lock(mutex_);
    if (stopping_.load(std::memory_order_relaxed)) return refuse(ResultRefusal::stopping);
    if (cancelled_.count(searchIdOf(event)) != 0) return refuse(ResultRefusal::cancelled);
    const auto it = active_.find(std::this_thread::get_id());
    if (it == active_.end()) return refuse(ResultRefusal::notSearchThread);
    provider = it->second;
  }
  if (block != nullptr) {
    MutexLock lock(provider->mutex);
    // Nobody may be left waiting for a requester that is gone: the stop ends the wait.
    while (provider->pending != nullptr && !stopping_.load()) provider->wake.wait(provider->mutex);
    // The block may have gone meanwhile, but a stopping core takes no more results.
    if (stopping_.load()) return refuse(ResultRefusal::stopping);
    provider->pending = block;
    pendingBlocks_.fetch_add(1, std::memory_order_release);
  }
  statsCounters.searchResults.fetch_add(1, std::memory_order_relaxed);
  statsCounters.searchResultBytes.fetch_add(event.dataLength, std::memory_order_relaxed);
  return true;
}

void SearchHandler::wakeProducerOf(const void* data) {
  MutexLock lock(mutex_);
  for (auto& [thread, provider] : active_) {
    MutexLock providerLock(provider->mutex);
    if (provider->pending != data) continue;
    provider->pending = nullptr;
    pendingBlocks_.fetch_sub(1, std::memory_order_release);
    provider->wake.notifyOne();
  }
}

void SearchHandler::stop() {
  MutexLock lock(mutex_);
  stopping_.store(true);
  for (auto& [thread, provider] : active_) {
    // Taking the provider's lock orders the flag before a thread about to wait.
    MutexLock providerLock(provider->mutex);
    provider->wake.notifyAll();
  }
}

std::string SearchHandler::searchingPlugins() {
  std::string names;
  MutexLock lock(mutex_);
  for (const auto& [thread, provider] : active_) {
    if (provider->plugin == nullptr) continue;
    if (!names.empty()) names += ", ";
    names += provider->plugin->fileName;
  }
  return names;
}

void SearchHandler::waitForSearchThreads() {
  MutexLock lock(mutex_);
  while (threads_ != 0) threadsEnded_.wait(mutex_);
}

}  // namespace tl::core
