#include "core/watchdog.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "base/alt_stack.h"
#include "base/clock.h"
#include "core/privileges.h"
#include "log/log.h"

namespace tl::core {

namespace {
constexpr int64_t kSecondNs = 1'000'000'000;
}

Watchdog::Watchdog(std::function<std::string()> searching) : searching_(std::move(searching)) {
  // The watchdog starts with the stop signals blocked, so the kernel hands a
  // stop to one of the threads that run the core (where the I/O thread's
  // handler takes it), never to this one, which only sleeps and looks.
  sigset_t stopSignals, previous;
  sigemptyset(&stopSignals);
  for (int signal : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&stopSignals, signal);
  pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
  struct RestoreMask {
    const sigset_t& mask;
    ~RestoreMask() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{previous};
  thread_ = std::thread([this] { run(); });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Watchdog::run() {
  provideAltStack();
  setThreadRole(ThreadRole::watchdog);
  // It only reads and logs: it keeps no more than the core keeps once its
  // plug-ins are open.
  if (getuid() != 0) narrowThreadAfterOpen();
  Watch main, io;
  const auto lookAtBoth = [&] {
    const int64_t now = steadyNowNs();
    if (const ThreadCall* call = publishedCall(ThreadRole::main)) look("main", *call, main, now);
    if (const ThreadCall* call = publishedCall(ThreadRole::io)) look("I/O", *call, io, now);
  };
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, std::chrono::nanoseconds(kLookPeriodNs), [this] { return stopping_; })) {
    lock.unlock();
    lookAtBoth();
    lock.lock();
  }
  lock.unlock();
  // The watchdog stops after the unload pass: a stall that ended since the
  // last look, during the shutdown, gets its "returned" line now.
  lookAtBoth();
}

void Watchdog::look(const char* threadName, const ThreadCall& call, Watch& watch, int64_t nowNs) {
  PluginTrace* plugin = call.plugin.load(std::memory_order_acquire);
  const uint64_t serial = call.serial.load(std::memory_order_relaxed);
  const bool io = std::string_view(threadName) == "I/O";
  // The serial changes only with the outermost call, so a nested call (the log
  // plug-in handed a record from inside the stalled call) continues it.
  if (plugin != nullptr && watch.plugin != nullptr && serial == watch.serial) {
    watch.seenNs = nowNs;
    const int64_t seconds = (nowNs - watch.sinceNs) / kSecondNs;
    if (!watch.reported && seconds >= kStallSeconds) {
      watch.reported = true;
      std::string what;
      if (call.delivery.load(std::memory_order_relaxed)) {
        const uint64_t source = call.source.load(std::memory_order_relaxed);
        what = fmt::format(", delivering an event of kind {} from {:#010x}{}",
                           kindName(call.kind.load(std::memory_order_relaxed)), source,
                           source == DVR_ADDRESS_CORE ? " (the core)" : "");
      }
      logMessage(100, "{} has been inside \"{}\" for {} s on the {} thread{}; {}{}", watch.plugin->fileName,
                 watch.entry, seconds, threadName, what, describeDeliveries(*watch.plugin),
                 io ? "; daemon packets and stop signals wait until it returns"
                    : "; no event is delivered until it returns");
    }
  } else {
    if (watch.reported) {
      // It returned between the last look that saw it and this one.
      const int64_t endNs = watch.seenNs + (nowNs - watch.seenNs) / 2;
      logMessage(100, "{} returned from \"{}\" after {} s on the {} thread", watch.plugin->fileName, watch.entry,
                 (endNs - watch.sinceNs + kSecondNs / 2) / kSecondNs, threadName);
    }
    watch.plugin = plugin;
    watch.entry = call.entry.load(std::memory_order_relaxed);
    watch.serial = serial;
    watch.sinceNs = watch.lookedNs != 0 ? watch.lookedNs + (nowNs - watch.lookedNs) / 2 : nowNs;
    watch.seenNs = nowNs;
    watch.reported = false;
  }
  watch.lookedNs = nowNs;

  // Shutdown waits: a line every kWaitReportSeconds while one lasts.
  PluginTrace* waitingFor = call.waitingFor.load(std::memory_order_acquire);
  const char* waitingWhat = call.waitingWhat.load(std::memory_order_relaxed);
  if (waitingFor == nullptr && waitingWhat == nullptr) {
    watch.waitingFor = nullptr;
    watch.waitingWhat = nullptr;
    return;
  }
  if (waitingFor != watch.waitingFor || waitingWhat != watch.waitingWhat) {
    watch.waitingFor = waitingFor;
    watch.waitingWhat = waitingWhat;
    watch.waitingSinceNs = watch.waitReportedNs = nowNs;
    return;
  }
  if (nowNs - watch.waitReportedNs < kWaitReportSeconds * kSecondNs) return;
  watch.waitReportedNs = nowNs;
  const int64_t seconds = (nowNs - watch.waitingSinceNs) / kSecondNs;
  if (waitingFor != nullptr)
    logMessage(75, "shutdown has waited {} s for {}: {}; {}", seconds, waitingFor->fileName, waitingWhat,
               describeDeliveries(*waitingFor));
  else
    logMessage(75, "shutdown has waited {} s for {}: {}", seconds, searching_ ? searching_() : std::string("?"),
               waitingWhat);
}

}  // namespace tl::core
