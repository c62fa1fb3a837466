/*
 * Formats log lines and writes each with one system call to standard output, prefixed by the local
 * time to the millisecond, an optional colour for its level band and the sender's tag; lines above
 * level 99 also go to syslog. Every logging call reads one process-wide sink pointer, published
 * with release and read with acquire; while none is set, core messages are dropped. Core messages
 * are formatted on the calling thread into thread-local scratch and posted to the sink as a log
 * event from the core address.
 */
#include "log/log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <iterator>
#include <system_error>

#include "log/number_format.h"
#include "log/log_sink.h"

namespace tl::core {

namespace {

// Colour of each level band (level / 25), then the tag colour and the reset.
constexpr const char* kColours[2][7] = {
    {"", "", "", "", "", "", ""},
    {"\x1b[38;5;248m", "\x1b[32m", "\x1b[38;5;227m", "\x1b[38;5;196m", "\x1b[38;5;37m\x1b[38;5;1m",
     "\x1b[36m", "\x1b[0m"},
};
// Indexes into a row of kColours, after the five level bands 0 to 4.
constexpr int kTagColour = 5;
constexpr int kReset = 6;

// Per-thread scratch, reused by every message of the thread.
using ScratchBuffer = fmt::basic_memory_buffer<char, 2048>;
// Thread-local, so these buffers need no lock and keep their grown size from one message to the
// next.
thread_local ScratchBuffer messageText;
thread_local ScratchBuffer tagText;
thread_local ScratchBuffer lineText;

bool isTrailingJunk(char c) { return c == '\0' || c == '\n' || c == '\r'; }

// Read on every log call; written when the process's core is set and cleared.
std::atomic<LogSink*> theSink{nullptr};

}  // namespace

LogSink* processLogSink() { return theSink.load(std::memory_order_acquire); }
void setProcessLogSink(LogSink* sink) { theSink.store(sink, std::memory_order_release); }

LogSink::LogSink() {
  for (auto& level : logLevels_) level.store(-1, std::memory_order_relaxed);
  // Id 0 is tagged "core" from the start; clearTags removes this entry too, after which id 0
  // prints as "PI00".
  pluginNames_.emplace(0, "core");
}

void LogSink::setPoster(Poster poster, void* owner) {
  poster_ = poster;
  owner_ = owner;
}

void LogSink::setTag(uint32_t logId, std::string tag) {
  MutexLock lock(logMutex_);
  pluginNames_[logId] = std::move(tag);
}

std::string LogSink::tagOf(uint32_t logId) const {
  MutexLock lock(logMutex_);
  const auto name = pluginNames_.find(logId);
  return name != pluginNames_.end() ? name->second : std::string();
}

void LogSink::clearTags() {
  MutexLock lock(logMutex_);
  pluginNames_.clear();
}

int LogSink::writeLine(uint32_t logId, int32_t level, const char* text, size_t length) {
  while (length > 0 && isTrailingJunk(text[length - 1])) --length;
  if (length == 0) return 0;
  // The unsigned compare also catches negative levels. Either way the level becomes 100, so `level
  // / 25` is 4, the last band; 0 to 99 map to bands 0 to 3.
  if (static_cast<uint32_t>(level) > 99) {
    syslog(LOG_CRIT, "%.*s", static_cast<int>(std::min<size_t>(length, INT_MAX)), text);
    level = 100;
  }
  // In the background, the syslog copy above is the only output.
  if (inBackground()) return 0;

  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  localtime_r(&t, &local);

  const auto& colours = kColours[logColours_ != 0 ? 1 : 0];
  MutexLock lock(logMutex_);
  tagText.clear();
  if (auto name = pluginNames_.find(logId); name != pluginNames_.end())
    tagText.append(name->second.data(), name->second.data() + name->second.size());
  else
    fmt::format_to(std::back_inserter(tagText), "PI{:02x}", logId);
  lineText.clear();
  fmt::format_to(std::back_inserter(lineText), "{}{:%T}.{:03}{} {}{} {}\n", colours[level / 25], local, millis,
                 colours[kTagColour], fmt::string_view(tagText.data(), tagText.size()), colours[kReset],
                 fmt::string_view(text, length));
  // One write, never retried: a console that fails costs one call per line.
  const ssize_t written = ::write(STDOUT_FILENO, lineText.data(), lineText.size());
  // The result is EIO when the call reports no errno, and also for a short write.
  if (written < 0) return errno != 0 ? errno : EIO;
  return static_cast<size_t>(written) == lineText.size() ? 0 : EIO;
}

bool coreLogPasses(int32_t level) noexcept {
  const LogSink* sink = processLogSink();
  return sink != nullptr && sink->threshold(0) <= level;
}

void logMessageV(int32_t level, fmt::string_view format, fmt::format_args args) noexcept {
  const LogSink* sink = processLogSink();
  if (sink == nullptr) return;
  try {
    messageText.clear();
    fmt::vformat_to(std::back_inserter(messageText), numberLocale(), format, args);
    // A format that yields no text posts nothing.
    if (messageText.size() == 0) return;
    LogEvt event;
    event.source = DVR_ADDRESS_CORE;
    event.param = static_cast<uint32_t>(level);
    // Points into this thread's scratch, which the next message on this thread overwrites.
    event.data = messageText.data();
    event.dataLength = static_cast<uint32_t>(messageText.size());
    sink->post(event);
  } catch (const std::exception&) {
    // A line that cannot be formatted or written is lost; the caller goes on.
  }
}

}  // namespace tl::core
