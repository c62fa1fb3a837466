#include "events/dispatcher.h"

#include <algorithm>
#include <chrono>

#include "base/clock.h"
#include "core/dvr_core.h"
#include "events/block_cache.h"
#include "events/data_block.h"
#include "log/log.h"
#include "plugin/plugin.h"
#include "plugin/plugin_observer.h"

namespace tl::core {

namespace {
// Dispatcher thread only: the one writer of these counters.
void accountDeliveryTime(PluginTrace& trace, int64_t dtNanos) {
  const auto dt = static_cast<uint64_t>(dtNanos);
  trace.deliveryNs.store(trace.deliveryNs.load(std::memory_order_relaxed) + dt, std::memory_order_relaxed);
  if (dt > trace.longestNs.load(std::memory_order_relaxed)) trace.longestNs.store(dt, std::memory_order_relaxed);
  trace.timed.store(true, std::memory_order_relaxed);
}
}  // namespace

void DvrCore::runDispatcher() {
  DispatcherState state;
  runDispatcher(state);
}

void DvrCore::runDispatcher(DispatcherState& state) {
  // On the clock writeStatistics(state) reads.
  state.lastStatisticsTime = steadyCoarseNowNs() - 60 * kDispatchPeriodNs;

  // Set while events come densely (the last wait ended within kDenseGapNs):
  // only then is the next event worth watching for before sleeping. A paced
  // stream, a frame every few hundred microseconds, sleeps at once and so
  // costs neither spinning nor the latency of waking from it.
  bool pollFirst = false;
  // Records are taken in order, up to kTakeBatch at a time under one lock:
  // with a poster on the other core, a lock per record made the two threads
  // meet on the queue's mutex, and sleep in the kernel, for most events. The
  // records taken but not yet delivered still count as queued for the
  // statistics, and a stop still waits for them.
  EventParms taken[kTakeBatch];
  size_t next = 0, end = 0;
  uint64_t leftInQueue = 0;
  for (;;) {
    if (next == end) {
      next = end = 0;
      const auto found = eventQueue_.take(taken, kTakeBatch, end, leftInQueue, pollFirst, stopRequested_);
      if (found == EventQueue::Take::stopped) return;
      if (found == EventQueue::Take::idle) {
        ++state.idleWakeups;
        state.queueDepth = 0;
        trimBlockCache();
        writeStatistics(state);
        continue;
      }
    }

    const EventParms event = taken[next++];
    // The next block's header was written on the poster's core; fetching it
    // now overlaps that miss with this record's deliveries.
    if (next < end) prefetchBlock(taken[next].data);
    state.queueDepth = leftInQueue + (end - next);
    ++state.eventsTaken;

    writeStatistics(state);
    onConfigEvent(event);

    // A delivery's time is used only for live log events and, for the others,
    // when the core logs at level 0; reading the clock costs more than the
    // rest of a delivery, so it is read only then.
    const bool timed = event.kind == DVR_KIND_LOG ? (event.flags & DVR_FLAG_LIVE) != 0 : logThreshold(0) == 0;

    // The list does not change while the dispatcher runs: only the main
    // thread's passes change it, before and after this loop.
    for (const auto& plugin : plugins_.list()) {
      if (!plugin->acceptsEvent(event)) continue;
      const int64_t start = timed ? steadyNowNs() : 0;
      const uint32_t holder = holderOf(plugin->address());
      // Each plug-in gets its own copy of the record: what one writes into it
      // reaches neither the next plug-in nor the release below.
      EventParms delivered = event;
      beginDelivery(event.data, holder);
      const bool kept = plugin->deliverEvent(delivered);
      endDelivery(event.data, holder, kept);
      // Counted for the crash, stall and shutdown reports; timed only when
      // the clock is read anyway.
      PluginTrace& trace = *plugin->trace();
      trace.deliveries.store(trace.deliveries.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      if (timed) {
        const int64_t dt = steadyNowNs() - start;
        accountDeliveryTime(trace, dt);
        if (auto* observer = plugins_.observer()) observer->delivered(*plugin, event, kept);
        noteDelivery(plugin->fileName(), event, dt, state);
      }
    }
    releaseData(event.data, 0);  // the queue's reference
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
  if (auto* observer = plugins_.observer()) observer->slowDelivery(pluginName, event, dtNanos);
  const auto display = pluginName.substr(0, pluginName.find('.'));
  logMessage(0, "{} took {}ms for {} event from {} [{:L}]", display, dtNanos / 1'000'000, kindName(event.kind),
             pluginNameForId(logIdOf(event.source)), event.dataLength);
}

}  // namespace tl::core
