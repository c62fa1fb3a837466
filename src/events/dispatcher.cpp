#include "events/dispatcher.h"

#include <chrono>

#include "core/clock.h"
#include "core/dvr_core.h"
#include "events/data_block.h"
#include "log/log.h"
#include "plugin/plugin.h"

namespace tl::core {

void DvrCore::runDispatcher() {
  DispatcherState state;
  runDispatcher(state);
}

void DvrCore::runDispatcher(DispatcherState& state) {
  using std::chrono::nanoseconds;
  using std::chrono::steady_clock;
  state.lastStatisticsTime = steadyNowNs() - 60 * kDispatchPeriodNs;

  std::unique_lock lock(eventQueue.mutex);
  for (;;) {
    // One period of the monotonic clock, restarted after every event and
    // every idle wake-up.
    const auto deadline = steady_clock::now() + nanoseconds(kDispatchPeriodNs);
    bool idle = false;
    while (eventQueue.records.empty()) {
      if (isStopRequested()) return;
      if (eventQueue.wake.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (!eventQueue.records.empty()) break;
        if (isStopRequested()) return;
        idle = true;
        break;
      }
    }
    if (idle) {
      ++state.idleWakeups;
      state.queueDepth = 0;
      lock.unlock();
      writeStatistics(state);
      lock.lock();
      continue;
    }

    const EventParms event = eventQueue.records.front();
    eventQueue.records.pop_front();
    state.queueDepth = eventQueue.records.size();
    ++state.eventsTaken;
    lock.unlock();

    writeStatistics(state);
    onConfigEvent(event);

    // A delivery's time is used only for live log events and, for the others,
    // when the core logs at level 0; reading the clock costs more than the
    // rest of a delivery, so it is read only then.
    const bool timed = event.kind == DVR_KIND_LOG ? (event.flags & DVR_FLAG_LIVE) != 0 : logThreshold(0) == 0;

    // The list does not change while the dispatcher runs: only the main
    // thread's passes change it, before and after this loop.
    for (const auto& plugin : plugins) {
      if (!plugin->acceptsEvent(event)) continue;
      const int64_t start = timed ? steadyNowNs() : 0;
      const uint32_t holder = plugin->logId();
      retainData(event.data, holder);
      // Each plug-in gets its own copy of the record: what one writes into it
      // reaches neither the next plug-in nor the release below.
      EventParms delivered = event;
      if (!plugin->deliverEvent(delivered)) releaseData(event.data, holder);
      if (timed) noteDelivery(plugin->fileName(), event, steadyNowNs() - start, state);
    }
    releaseData(event.data, 0);  // the queue's reference
    lock.lock();
  }
}

void DvrCore::noteDelivery(const std::string& pluginName, const EventParms& event, int64_t dtNanos,
                           DispatcherState& state) {
  if (event.kind == DVR_KIND_LOG) {
    // Log deliveries are frequent: summed for the statistics line, never reported.
    if ((event.flags & DVR_FLAG_LIVE) != 0) state.logDeliveryMicros += static_cast<uint64_t>(dtNanos) / 1000;
    return;
  }
  if (dtNanos <= kSlowDeliveryNs || logThreshold(0) != 0) return;
  const auto display = pluginName.substr(0, pluginName.find('.'));
  logMessage(0, "{} took {}ms for {} event from {} [{:L}]", display, dtNanos / 1'000'000, kindName(event.kind),
             pluginNameForId(logIdOf(event.source)), event.dataLength);
}

}  // namespace tl::core
