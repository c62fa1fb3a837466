#include "events/search.h"

#include <cstring>
#include <new>
#include <system_error>

#include "core/dvr_core.h"
#include "core/statistics.h"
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

bool DvrCore::searchRequest(const EventParms& event) {
  // Only a poster without an id asks; the core and plug-ins with an id answer.
  if (event.source == DVR_ADDRESS_CORE || logIdOf(event.source) != 0) return false;
  const uint32_t id = searchIdOf(event);
  if (id == 0) return false;
  if (event.dataLength == 0 || event.data == nullptr) return true;
  search.forgetCancel(id);
  // A search does not start searches.
  if (search.isSearchThread()) return true;

  const auto request = AsyncEvent::copyOf(event);
  if (request == nullptr) {
    logMessage(75, "search {:08x} dropped: no memory for its {} bytes", id, event.dataLength);
    return true;
  }
  const auto list = pluginList();
  if (list != nullptr)
    for (const auto& plugin : *list)
      if (plugin->isSearchProvider()) search.startSearch(request, plugin);
  statsCounters.searchRequests.fetch_add(1, std::memory_order_relaxed);
  return true;
}

SearchHandler::~SearchHandler() {
  stop();
  waitForSearchThreads();
}

bool SearchHandler::startSearch(const std::shared_ptr<AsyncEvent>& request, std::shared_ptr<Plugin> plugin) {
  {
    std::lock_guard lock(mutex);
    // Counted before the thread exists, so a wait that starts now covers it.
    if (stopping_.load(std::memory_order_relaxed)) return false;
    ++threads_;
  }
  try {
    std::thread([this, request, plugin]() mutable { runSearch(std::move(request), std::move(plugin)); }).detach();
    return true;
  } catch (const std::system_error& e) {
    const std::string name = plugin->fileName();
    {
      std::lock_guard lock(mutex);
      if (--threads_ == 0) threadsEnded_.notify_all();
    }
    logMessage(75, "no search thread for {}: {}", name, e.what());
    return false;
  }
}

void SearchHandler::runSearch(std::shared_ptr<AsyncEvent> request, std::shared_ptr<Plugin> plugin) {
  const auto self = std::this_thread::get_id();
  bool entered = false;
  try {
    auto provider = std::make_shared<StoredProvider>();
    std::lock_guard lock(mutex);
    active.emplace(self, std::move(provider));
    entered = true;
  } catch (const std::bad_alloc&) {
  }
  if (entered) plugin->deliverSearch(request->record());

  // The references go before the thread counts as ended: the last one may
  // close and unload the plug-in, which must happen while the core still waits.
  plugin.reset();
  request.reset();

  std::lock_guard lock(mutex);
  if (const auto it = active.find(self); it != active.end()) {
    {
      std::lock_guard providerLock(it->second->mutex);
      if (it->second->pending != nullptr) pendingBlocks_.fetch_sub(1, std::memory_order_release);
    }
    active.erase(it);
  }
  // Notified under the lock: a waiter cannot return and destroy the handler
  // before this thread is done with it.
  if (--threads_ == 0) threadsEnded_.notify_all();
}

bool SearchHandler::isSearchThread() {
  std::lock_guard lock(mutex);
  return active.find(std::this_thread::get_id()) != active.end();
}

void SearchHandler::forgetCancel(uint32_t id) {
  std::lock_guard lock(mutex);
  cancelled.erase(id);
}

uint32_t SearchHandler::cancelSearch(const EventParms& event) {
  const uint32_t id = searchIdOf(event);
  if ((event.flags & DVR_FLAG_QUERY) != 0) {
    std::lock_guard lock(mutex);
    return cancelled.count(id) != 0 ? 1 : 0;
  }
  {
    std::lock_guard lock(mutex);
    cancelled.insert(id);
  }
  statsCounters.searchCancels.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

bool SearchHandler::admitSearchResult(const EventParms& event, const void* block) {
  std::shared_ptr<StoredProvider> provider;
  {
    std::lock_guard lock(mutex);
    if (stopping_.load(std::memory_order_relaxed)) return false;
    if (cancelled.count(searchIdOf(event)) != 0) return false;
    const auto it = active.find(std::this_thread::get_id());
    if (it == active.end()) return false;
    provider = it->second;
  }
  if (block != nullptr) {
    std::unique_lock lock(provider->mutex);
    // Nobody may be left waiting for a requester that is gone: the stop ends the wait.
    provider->wake.wait(lock, [&] { return provider->pending == nullptr || stopping_.load(); });
    // The block may have gone meanwhile, but a stopping core takes no more results.
    if (stopping_.load()) return false;
    provider->pending = block;
    pendingBlocks_.fetch_add(1, std::memory_order_release);
  }
  statsCounters.searchResults.fetch_add(1, std::memory_order_relaxed);
  statsCounters.searchResultBytes.fetch_add(event.dataLength, std::memory_order_relaxed);
  return true;
}

void SearchHandler::wakeProducerOf(const void* data) {
  std::lock_guard lock(mutex);
  for (auto& [thread, provider] : active) {
    std::lock_guard providerLock(provider->mutex);
    if (provider->pending != data) continue;
    provider->pending = nullptr;
    pendingBlocks_.fetch_sub(1, std::memory_order_release);
    provider->wake.notify_one();
  }
}

void SearchHandler::stop() {
  std::lock_guard lock(mutex);
  stopping_.store(true);
  for (auto& [thread, provider] : active) {
    // Taking the provider's lock orders the flag before a thread about to wait.
    std::lock_guard providerLock(provider->mutex);
    provider->wake.notify_all();
  }
}

void SearchHandler::waitForSearchThreads() {
  std::unique_lock lock(mutex);
  threadsEnded_.wait(lock, [&] { return threads_ == 0; });
}

}  // namespace tl::core
