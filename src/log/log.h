// The core's log call. Safe on any thread; a message below the core's
// threshold costs one comparison and formats nothing.
//
// Texts use {fmt} syntax; "{:L}" fields group digits by the number locale.
// A passing message becomes a live log event from the core: written as a line,
// copied to the system log above level 99, and routed to log subscribers.
#pragma once

#include <cstdint>
#include <fmt/core.h>

namespace tl::core {

// Whether the core's own threshold lets a message of this level through
// (false while no core exists).
bool coreLogPasses(int32_t level) noexcept;

// Formats into the thread's reused buffer and posts the record. Never throws:
// a line that cannot be written is lost.
void logMessageV(int32_t level, fmt::string_view format, fmt::format_args args) noexcept;

template <typename... Args>
void logMessage(int32_t level, fmt::format_string<Args...> format, Args&&... args) {
  if (!coreLogPasses(level)) return;
  logMessageV(level, format, fmt::make_format_args(args...));
}

}  // namespace tl::core
