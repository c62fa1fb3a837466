// Event submission: what the core consumes itself, what it drops, and the one
// copy of the data that every receiver then shares.
#include "events/post_event.h"

#include <atomic>
#include <cstring>
#include <new>
#include <system_error>

#include "base/cache_line.h"
#include "core/dvr_core.h"
#include "base/stats_counters.h"
#include "events/data_block.h"
#include "log/log.h"
#include "plugin/plugin.h"
#include "plugin/plugin_observer.h"

namespace tl::core {

namespace {

constexpr uint32_t kPostThrottled = 5;  // the poster's "dropped while memory is short"

// Plug-ins' posts in flight, and whether the published core takes them. Both
// sequentially consistent: a post counts itself before it looks at the flag,
// the destructor clears the flag before it looks at the count, so one of the
// two always sees the other.
std::atomic<bool> pluginPostsTaken{false};
alignas(kCacheLine) std::atomic<uint32_t> pluginPostsInFlight{0};

// Set while this thread hands a record to the log plug-in directly. A record
// the log plug-in posts from inside that call is written but not handed back
// to it: handing it back would nest one call deeper per record, without end
// for a log plug-in that logs what it receives.
thread_local bool inDirectLogDelivery = false;

}  // namespace

void setPluginPostsTaken(bool taken) { pluginPostsTaken.store(taken); }

void stopTakingPluginPosts() {
  pluginPostsTaken.store(false);
  for (uint32_t n; (n = pluginPostsInFlight.load()) != 0;) pluginPostsInFlight.wait(n);
}

PluginPostScope::PluginPostScope() {
  pluginPostsInFlight.fetch_add(1);
  if (pluginPostsTaken.load()) core_ = tl::core::core();
}

PluginPostScope::~PluginPostScope() {
  // Only a destructor that closed the gate waits: while posts are taken the
  // last one out has no one to wake.
  if (pluginPostsInFlight.fetch_sub(1) == 1 && !pluginPostsTaken.load()) pluginPostsInFlight.notify_all();
}

extern "C" uint64_t dvrCorePostEvent(EventParms* event) {
  const PluginPostScope post;
  DvrCore* c = post.core();
  if (event == nullptr || c == nullptr) return 1;
  try {
    return c->postEvent(*event);
  } catch (...) {
    // Nothing may unwind into the plug-in's code.
    if (event->data == nullptr) event->dataLength = 0;
    return 1;
  }
}

uint32_t DvrCore::postEvent(EventParms& event) {
  // A record without data carries no length, so nobody reads a length without bytes.
  if (event.data == nullptr) event.dataLength = 0;

  const uint32_t kind = kindOf(event);
  // Search cancellation, packets for the daemon and protection requests are
  // consumed here by their own handlers, ahead of the decref.
  if (kind == DVR_KIND_CANCEL) return search_.cancelSearch(event);
  // A packet for the daemon is copied now and sent even after a stop was
  // requested, so plug-ins can still answer while they close.
  if (kind == DVR_KIND_IPC) return sendIpc(event);
  // A protection request runs on the caller's thread and answers in its record;
  // a negative result keeps the upper half of the answer zero.
  if (kind == DVR_KIND_CRYPTO) return static_cast<uint32_t>(onCryptoEvent(event));
  if (kind == DVR_KIND_DECREF) {
    if (!releaseDataChecked(event.data, holderOf(event.source))) {
      if (auto* observer = plugins_.observer()) {
        uint32_t keeper;
        const bool live = findKeeper(event.data, keeper);
        observer->decrefRefused(event, live ? DecrefRefusal::notHeld : DecrefRefusal::notABlock,
                                keeper == UINT32_MAX ? PluginObserver::kNoKeeper : keeper);
      }
      logMessage(50, "decref from {:02x} ignored: {} is not a block it holds", logIdOf(event.source),
                 event.data);
    }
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
      isThrottling()) {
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
  ResultRefusal why{};
  if (fromAnswerer && searchIdOf(event) != 0 && !search_.admitSearchResult(event, block, &why)) {
    if (block != nullptr) freeBlock(block);
    if (auto* observer = plugins_.observer()) observer->searchResultRefused(event, why);
    return 1;
  }
  retainData(block, 0);

  EventParms queued = event;
  queued.data = block;
  if (eventQueue_.append(queued)) return 0;
  // No room for the record: dropped like an event whose copy failed.
  releaseData(block, 0);
  return 1;
}

bool DvrCore::handleLogEvent(const EventParms& event) {
  if ((event.flags & DVR_FLAG_LIVE) == 0) return true;  // stored records are search results
  if (event.dataLength == 0) return false;
  const int32_t level = event.kind == DVR_KIND_LOG ? static_cast<int32_t>(static_cast<uint32_t>(event.param)) : 0;
  const uint32_t logId = logIdOf(event.source);
  if (level < logThreshold(logId)) return false;
  // A console that fails loses the line, never the record: the log plug-in and
  // the subscribers still get it.
  if ((event.flags & DVR_FLAG_TEXT_PAYLOAD) != 0)
    (void)log_.writeLine(logId, level, static_cast<const char*>(event.data), event.dataLength);
  // Once a stop was requested the dispatcher no longer delivers: the log
  // plug-in gets the record at once, on this thread, with the poster's data.
  const auto& logPlugin = plugins_.logPlugin();
  if (isStopRequested() && logPlugin && !inDirectLogDelivery) {
    narrowIoThreadIfPending();
    EventParms direct = event;
    inDirectLogDelivery = true;
    logPlugin->deliverEventFromAnyThread(direct);
    inDirectLogDelivery = false;
  }
  return true;
}

void DvrCore::writeLogLine(uint32_t logId, int32_t level, const char* text, size_t length) {
  if (const int error = log_.writeLine(logId, level, text, length); error != 0)
    throw std::system_error(error, std::generic_category(), "cannot write to file");
}

}  // namespace tl::core
