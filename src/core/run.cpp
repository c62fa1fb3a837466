// Run: the body of the process between Init and destruction, the I/O thread
// with the 250 ms housekeeping tick, and the I/O thread's share of narrowing
// the capabilities after the open pass.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <pthread.h>
#include <unistd.h>
#include <thread>

#include "base/clock.h"
#include "base/alt_stack.h"
#include "core/crash_report.h"
#include "core/dvr_core.h"
#include "core/watchdog.h"
#include "core/io_runtime.h"
#include "core/housekeeping.h"
#include "core/memory_monitor.h"
#include "core/privileges.h"
#include "base/stats_counters.h"
#include "crypto/machine_id.h"
#include "log/log.h"
#include "log/number_format.h"

namespace tl::core {

namespace {
HousekeepingState housekeepingState;  // the process's tick, I/O thread only
constexpr std::chrono::milliseconds kIpcSendsAtExitWait{3000};
}

void DvrCore::Run() {
  constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGQUIT};
  sigset_t stopSet;
  sigemptyset(&stopSet);
  for (int signal : kStopSignals) sigaddset(&stopSet, signal);
  // A signal mask survives exec, so a parent that had the stop signals blocked
  // would leave a core no stop signal reaches. They are unblocked before the
  // core starts its threads, which inherit this thread's mask.
  pthread_sigmask(SIG_UNBLOCK, &stopSet, nullptr);
  auto signals = std::make_unique<boost::asio::signal_set>(io_->io);
  for (int signal : kStopSignals) {
    boost::system::error_code ec;
    signals->add(signal, ec);
    if (ec) throw boost::system::system_error(ec, "add");
  }
  signals->async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) RequestStop();
  });

  readConfiguration();
  reportPreviousCrash();

  if (usesFallbackMachineId(machineId_)) logMessage(50, "Startup status: code D");

  // The normal status waits in the queue until the dispatcher starts, so every
  // opened plug-in that takes alarms receives it.
  if (settings_.memoryThrottlingEnabled != 0) publishMemoryStatus();

  // The first tick runs as soon as the I/O thread picks it up: the timer's
  // expiry is still the clock's epoch.
  io_->housekeepingArmed = true;
  io_->housekeepingTimer.async_wait([this](const boost::system::error_code& ec) { onHousekeepingTick(ec); });

  // Keeps io_->io.run() going until Run stops it, even when no handler is pending.
  auto work = boost::asio::make_work_guard(io_->io);
  std::jthread ioThread([this](std::stop_token) {
    provideAltStack();
    setThreadRole(ThreadRole::io);
    io_->io.run();
    setThreadRole(ThreadRole::other);
  });
  ioThreadRunning_ = true;
  // Watches the main and I/O threads' calls into plug-ins until the unload
  // pass is over.
  auto watchdog = std::make_unique<Watchdog>([this] { return search_.searchingPlugins(); });

  // The IPC read starts here, before any plug-in is loaded; it is posted so
  // that the socket is only ever touched on the I/O thread.
  boost::asio::post(io_->io, [this] { startIpcRead(); });
  loadPlugins();
  openPlugins();
  writeStatus();

  runDispatcher();

  // The I/O thread still runs, so packets plug-ins send while closing go out.
  closePlugins();
  // Closed plug-ins end their search calls; none may still run in a library
  // the unload pass closes, nor when the process exits.
  {
    const Waiting waiting(nullptr, "their search calls to return");
    search_.waitForSearchThreads();
  }
  unloadPlugins();
  // Packets accepted until now go out before the I/O thread stops; a daemon
  // that no longer reads holds the exit for this long at most.
  waitForIpcSends(kIpcSendsAtExitWait);
  watchdog.reset();

  io_->io.stop();
  ioThread.request_stop();
  ioThread.join();
  ioThreadRunning_ = false;

  // Removing the set restores the default actions; a stop signal that comes
  // late must still not end the process before its orderly exit, so the main
  // thread blocks them first and then ignores them.
  pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
  signals.reset();
  for (int signal : kStopSignals) std::signal(signal, SIG_IGN);
}

void DvrCore::onHousekeepingTick(const boost::system::error_code& error) {
  io_->housekeepingArmed = false;
  if (error) return;  // cancelled by RequestStop: never re-armed
  housekeep(housekeepingState, steadyNowNs(), wallNowNs());

  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  const auto expiry = now > clock::time_point::max() - std::chrono::nanoseconds(kHousekeepingPeriodNs)
                          ? clock::time_point::max()
                          : now + std::chrono::nanoseconds(kHousekeepingPeriodNs);
  io_->housekeepingTimer.expires_at(expiry);
  io_->housekeepingArmed = true;
  io_->housekeepingTimer.async_wait([this](const boost::system::error_code& ec) { onHousekeepingTick(ec); });
}

void DvrCore::housekeep(HousekeepingState& state, int64_t steadyNs, int64_t wallNs) {
  if (!state.started) {
    state.started = true;
    state.stackLimit = readStackLimit();
    state.memoryLimit = computeMemoryLimit();
    state.lastCheckSteadyNs = steadyNs;
    state.lastCheckWallNs = wallNs;
  }
  const int64_t elapsed = steadyNs - state.lastCheckSteadyNs;
  // The memory limits are reported on the first tick and after a pause of
  // about a day.
  if ((elapsed >= -999'999 && elapsed <= 999'999) || elapsed > 86'399'999'999'999)
    logMessage(25, "memory limits, throttling:{} stack:{}", formatSize(static_cast<int64_t>(state.memoryLimit)),
               formatSize(state.stackLimit));
  if (elapsed > 999'999'999) {
    const int64_t wallMillis = (wallNs - state.lastCheckWallNs) / 1'000'000;
    // Wall and steady progress may differ by up to 999 ms before it counts.
    if (elapsed / 1'000'000 + 999 < std::llabs(wallMillis))
      logMessage(50, "system time changed by {:.2f}seconds", static_cast<double>(wallMillis) / 1000.0);
    state.lastCheckWallNs = wallNs;
    // About once a second: the reading for the statistics line and the
    // throttling decision.
    const uint64_t inUse = getHeapAlloc();
    statsCounters.memoryInUse.store(inUse, std::memory_order_relaxed);
    checkMemory(inUse > state.memoryLimit, steadyNs);
    state.lastCheckSteadyNs = steadyNs;
  }
}

void DvrCore::narrowCapabilitiesAfterOpen() {
  if (getuid() == 0) return;
  limitCapabilities(kOpenedCapabilities);
  // Capabilities belong to each thread: the I/O thread, which runs the
  // daemon's packets into plug-ins, narrows its own set too, when it is next
  // free or before it next calls into a plug-in, whichever comes first. The
  // main thread does not wait for it: a plug-in holding the I/O thread must
  // not hold up the dispatcher.
  if (!ioThreadRunning_.load()) return;
  ioNarrowPending_.store(true, std::memory_order_release);
  boost::asio::post(io_->io, [this] { narrowIoThreadIfPending(); });
}

void DvrCore::narrowIoThreadIfPending() {
  if (!ioNarrowPending_.load(std::memory_order_acquire) || !io_->io.get_executor().running_in_this_thread()) return;
  if (ioNarrowPending_.exchange(false, std::memory_order_acq_rel))
    narrowThreadAfterOpen();
}

}  // namespace tl::core
