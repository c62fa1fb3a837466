// The once-a-minute statistics line, written from the dispatcher loop.
#include "base/stats_counters.h"

#include <fmt/format.h>

#include <iterator>

#include "base/clock.h"
#include "core/dvr_core.h"
#include "events/data_block.h"
#include "events/dispatcher.h"
#include "log/log.h"
#include "log/number_format.h"

namespace tl::core {

namespace {

// The comparison below is <=, so the line is written once 60 s or more have passed.
constexpr int64_t kStatisticsPeriodNs = 59'999'999'999;
constexpr size_t kTopHolders = 5;

// The read and the reset happen in one exchange, so an increment from another thread between them
// is not lost.
uint64_t take(std::atomic<uint64_t>& counter) { return counter.exchange(0, std::memory_order_relaxed); }

// The holders of the most references, by count descending; equal counts keep
// ascending id order.
void buildTop(DispatcherState& state) {
  // This is an insertion into a list kept sorted. The search walks back only past strictly smaller
  // counts, so a tie lands after the earlier, lower ids. For example, with [9,7,7,4,2] and a new
  // 7, the new entry lands at index 3 and the list becomes [9,7,7,7,4].
  state.topCount = 0;
  for (uint32_t id = 0; id < refsHeld.size(); ++id) {
    const uint64_t held = refsHeld[id].load(std::memory_order_relaxed);
    if (held == 0) continue;
    // The held count is narrowed to 32 bits for ranking and printing.
    const auto count = static_cast<uint32_t>(held);
    size_t at = state.topCount;
    while (at > 0 && state.top[at - 1].second < count) --at;
    // A holder that would rank below the fifth place is dropped.
    if (at >= kTopHolders) continue;
    for (size_t i = std::min(state.topCount, kTopHolders); i > at; --i) state.top[i] = state.top[i - 1];
    state.top[at] = {id, count};
    state.topCount = std::min(state.topCount + 1, kTopHolders);
  }
}

}  // namespace

// The line is due once a minute: the coarse clock (a few ms of resolution)
// decides that for a fraction of a precise reading's cost, once per event.
void DvrCore::writeStatistics(DispatcherState& state) { writeStatistics(state, steadyCoarseNowNs()); }

void DvrCore::writeStatistics(DispatcherState& state, int64_t steadyNs) {
  if (steadyNs - state.lastStatisticsTime <= kStatisticsPeriodNs) return;
  state.lastStatisticsTime = steadyNs;

  buildTop(state);
  state.topText.clear();
  for (size_t i = 0; i < state.topCount; ++i) {
    fmt::format_to(std::back_inserter(state.topText), numberLocale(), "{}{} {:L}",
                   state.topText.empty() ? "" : ", ", pluginNameForId(state.top[i].first), state.top[i].second);
  }

  const auto memory = static_cast<int64_t>(statsCounters.memoryInUse.load(std::memory_order_relaxed));
  const auto previous = static_cast<int64_t>(statsCounters.previousMemoryInUse.load(std::memory_order_relaxed));
  std::string memoryText = formatSize(memory);
  // The difference from the previous line's reading is shown. A rise gets " +" before it, while a
  // drop gets only a space before the negative difference.
  if (memory != previous) memoryText += (memory > previous ? " +" : " ") + formatSize(memory - previous);

  const uint64_t ipcOut = take(statsCounters.ipcPacketsOut), ipcIn = take(statsCounters.ipcPacketsIn);
  const uint64_t ipcBytes = take(statsCounters.ipcBytesIn);
  const uint64_t requests = take(statsCounters.searchRequests), cancels = take(statsCounters.searchCancels);
  const uint64_t results = take(statsCounters.searchResults), resultBytes = take(statsCounters.searchResultBytes);
  const uint64_t video = take(statsCounters.throttledVideo), audio = take(statsCounters.throttledAudio);
  // The queue depth, device count and reference-block figures are current values that are not
  // reset. The counters fetched with take cover only the last period.
  logMessage(25,
             "InQ:{:L} events:{:L} idle:{}s throttled[v:{:L} a:{:L}]\n"
             "ltm:{:L}us ipc[r:{:L} p:{:L} d:{}] srch[r:{:L} c:{:L} p:{:L} d:{}] cDev:{}\n"
             "memory[inuse:{}] refblks:{:L}({}) top: {}",
             state.queueDepth, state.eventsTaken, state.idleWakeups, video, audio, state.logDeliveryMicros, ipcOut,
             ipcIn, formatSize(static_cast<int64_t>(ipcBytes)), requests, cancels, results,
             formatSize(static_cast<int64_t>(resultBytes)), statsCounters.deviceCount.load(), memoryText,
             refBlockCount.load(), formatSize(static_cast<int64_t>(refBlockBytes.load())), state.topText);

  // These per-period dispatcher figures restart for the next line. The reading stored here becomes
  // the base for the next memory difference.
  state.eventsTaken = 0;
  state.idleWakeups = 0;
  state.logDeliveryMicros = 0;
  statsCounters.previousMemoryInUse.store(static_cast<uint64_t>(memory), std::memory_order_relaxed);
}

}  // namespace tl::core
