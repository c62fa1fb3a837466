// Run: the body of the process between Init and destruction, and the 250 ms
// housekeeping tick on the I/O thread.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "core/clock.h"
#include "core/dvr_core.h"
#include "core/housekeeping.h"
#include "crypto/machine_id.h"
#include "log/log.h"

namespace tl::core {

namespace {
HousekeepingState housekeepingState;  // the process's tick, I/O thread only
}

void DvrCore::Run() {
  boost::asio::signal_set signals(io);
  for (int signal : {SIGINT, SIGTERM, SIGQUIT}) {
    boost::system::error_code ec;
    signals.add(signal, ec);
    if (ec) throw boost::system::system_error(ec, "add");
  }
  signals.async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) RequestStop();
  });

  // The configuration is read here, before the I/O thread starts.

  if (usesFallbackMachineId(machineId)) logMessage(50, "Startup status: code D");

  // The first memory status is published here.

  // The first tick runs as soon as the I/O thread picks it up: the timer's
  // expiry is still the clock's epoch.
  housekeepingArmed = true;
  housekeepingTimer.async_wait([this](const boost::system::error_code& ec) { onHousekeepingTick(ec); });

  // Keeps io.run() going until Run stops it, even when no handler is pending.
  auto work = boost::asio::make_work_guard(io);
  std::jthread ioThread([this](std::stop_token) { io.run(); });

  // The IPC read starts here, then the load and open passes, then the status
  // document is written.

  runDispatcher();

  // The close and unload passes run here, while the I/O thread still sends.

  io.stop();
  ioThread.request_stop();
  ioThread.join();
}

void DvrCore::onHousekeepingTick(const boost::system::error_code& error) {
  housekeepingArmed = false;
  if (error) return;  // cancelled by RequestStop: never re-armed
  housekeep(housekeepingState, steadyNowNs(), wallNowNs());

  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  const auto expiry = now > clock::time_point::max() - std::chrono::nanoseconds(kHousekeepingPeriodNs)
                          ? clock::time_point::max()
                          : now + std::chrono::nanoseconds(kHousekeepingPeriodNs);
  housekeepingTimer.expires_at(expiry);
  housekeepingArmed = true;
  housekeepingTimer.async_wait([this](const boost::system::error_code& ec) { onHousekeepingTick(ec); });
}

void DvrCore::housekeep(HousekeepingState& state, int64_t steadyNs, int64_t wallNs) {
  if (!state.started) {
    state.started = true;
    state.lastCheckSteadyNs = steadyNs;
    state.lastCheckWallNs = wallNs;
  }
  const int64_t elapsed = steadyNs - state.lastCheckSteadyNs;
  // The memory limits are reported on the first tick and after a pause of
  // about a day, and memory is checked about once a second, with the memory
  // monitor.
  if (elapsed > 999'999'999) {
    const int64_t wallMillis = (wallNs - state.lastCheckWallNs) / 1'000'000;
    // Wall and steady progress may differ by up to 999 ms before it counts.
    if (elapsed / 1'000'000 + 999 < std::llabs(wallMillis))
      logMessage(50, "system time changed by {:.2f}seconds", static_cast<double>(wallMillis) / 1000.0);
    state.lastCheckWallNs = wallNs;
    state.lastCheckSteadyNs = steadyNs;
  }
}

}  // namespace tl::core
