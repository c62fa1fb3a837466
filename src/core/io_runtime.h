// The I/O context of the process and the housekeeping timer that runs on it.
// Owned by DvrCore; Run starts the I/O thread on the context, and RequestStop
// cancels the timer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tl::core {

struct IoRuntime {
  boost::asio::io_context io;
  // I/O thread, and Run before the I/O thread starts; RequestStop cancels it
  // on the I/O thread (or on a test's thread while no I/O thread runs).
  boost::asio::steady_timer housekeepingTimer{io};
  bool housekeepingArmed = false;  // as housekeepingTimer
};

}  // namespace tl::core
