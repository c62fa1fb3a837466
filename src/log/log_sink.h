// The log sink: the threshold of every log id, the tags of the console lines
// and the line writer. Every function is safe on any thread; the tags and the
// console are guarded by one mutex, the levels are atomic words that loggers
// read without a lock.
#pragma once

#include <dvrcore/plugin_api.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/mutex.h"

namespace tl::core {

struct TestPeer;

class LogSink {
 public:
  // The threshold of a log id whose level was never configured.
  static constexpr int32_t kDefaultThreshold = 25;

  // Hands a passing message on as a live log event from the core: the owner's
  // postEvent. Set once, before the sink is published to other threads.
  using Poster = uint32_t (*)(void* owner, EventParms& event);

  LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  void setPoster(Poster poster, void* owner);
  // Posts a record through the owner; 1 (refused) without a poster.
  uint32_t post(EventParms& event) const { return poster_ != nullptr ? poster_(owner_, event) : 1; }

  // Threshold of a log id: its configured level, 25 when unset.
  int32_t threshold(uint32_t logId) const {
    const int32_t level = logLevels_[logId & 0xFF].load(std::memory_order_relaxed);
    return level < 0 ? kDefaultThreshold : level;
  }
  // The configured level of log id `index`, -1 when unset (as the status
  // document lists it).
  int32_t configuredLevel(uint32_t index) const { return logLevels_[index & 0xFF].load(std::memory_order_relaxed); }
  // Sets the configured level of `index`; true when that changed it. The main
  // thread (configuration) and the dispatcher (configuration deltas) write.
  bool setLevel(uint32_t index, int32_t level) {
    return logLevels_[index & 0xFF].exchange(level, std::memory_order_relaxed) != level;
  }

  // Once the daemon says the core runs in the background no line is written
  // to standard output again.
  void enterBackground() { background_.store(1, std::memory_order_relaxed); }
  bool inBackground() const { return background_.load(std::memory_order_relaxed) != 0; }

  // The tag of a log id's lines (the plug-in host names its plug-ins; "core"
  // for 0 from construction). Empty when the id has none.
  void setTag(uint32_t logId, std::string tag) EXCLUDES(logMutex_);
  std::string tagOf(uint32_t logId) const EXCLUDES(logMutex_);
  void clearTags() EXCLUDES(logMutex_);

  // Writes one line to standard output (unless in the background) and copies
  // level > 99 to the system log. 0, or the error of a failed or short write,
  // after which the line is lost; one write, never retried.
  int writeLine(uint32_t logId, int32_t level, const char* text, size_t length) EXCLUDES(logMutex_);

 private:
  friend struct TestPeer;

  // Any thread reads; see setLevel for the writers. Negative = unset.
  std::array<std::atomic<int32_t>, 256> logLevels_;
  // Set by the I/O thread (the daemon's identity packet), read by every logger.
  std::atomic<uint8_t> background_{0};
  // Whether lines carry colour codes; constant.
  const uint8_t logColours_ = 1;
  // Orders whole lines on standard output and guards the tags.
  mutable Mutex logMutex_;
  std::unordered_map<uint32_t, std::string> pluginNames_ GUARDED_BY(logMutex_);
  // Set before the sink is published, read-only afterwards.
  Poster poster_ = nullptr;
  void* owner_ = nullptr;
};

// The process's log sink, which the log call writes through: set with the
// process-wide core, null before and after (then logging does nothing).
LogSink* processLogSink();
void setProcessLogSink(LogSink* sink);

}  // namespace tl::core
