// The stall watchdog: a thread that wakes every kLookPeriodNs and looks at what
// the main and I/O threads are doing. A call into a plug-in that has run for
// kStallSeconds gets one level-100 line naming the plug-in, the entry point,
// the event and how long, and another when it returns, with its duration to
// the nearest second; the last look, as the watchdog stops, writes the return
// of a stall that ended during the shutdown. While the close and unload passes
// wait for a plug-in, a line every kWaitReportSeconds says on what. It reads
// only the threads' call records (plugin/call_trace.h), so a call's start and
// end are known to half a period.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "plugin/call_trace.h"

namespace tl::core {

inline constexpr int64_t kStallSeconds = 3;
inline constexpr int64_t kWaitReportSeconds = 3;
inline constexpr int64_t kLookPeriodNs = 250'000'000;

class Watchdog {
 public:
  // `searching` names the plug-ins whose search calls run now. Starts the thread.
  explicit Watchdog(std::function<std::string()> searching);
  // Takes a last look, then stops and joins the thread.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // What the watchdog knows of one thread between two looks.
  struct Watch {
    PluginTrace* plugin = nullptr;
    const char* entry = nullptr;
    uint64_t serial = 0;
    int64_t sinceNs = 0;   // its start: midway between the look before it was seen and the first that saw it
    int64_t seenNs = 0;    // the last look that saw it running
    int64_t lookedNs = 0;  // the previous look; 0 before the first
    bool reported = false;
    PluginTrace* waitingFor = nullptr;
    const char* waitingWhat = nullptr;
    int64_t waitingSinceNs = 0;
    int64_t waitReportedNs = 0;
  };
  // One look at `call` at steady time nowNs (the thread's own step, and tests').
  void look(const char* threadName, const ThreadCall& call, Watch& watch, int64_t nowNs);

 private:
  void run();

  std::function<std::string()> searching_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace tl::core
