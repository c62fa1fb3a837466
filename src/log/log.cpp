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

#include "core/dvr_core.h"
#include "log/number_format.h"
#include "plugin/plugin.h"

namespace tl::core {

namespace {

constexpr int32_t kDefaultThreshold = 25;

// Colour of each level band (level / 25), then the tag colour and the reset.
constexpr const char* kColours[2][7] = {
    {"", "", "", "", "", "", ""},
    {"\x1b[38;5;248m", "\x1b[32m", "\x1b[38;5;227m", "\x1b[38;5;196m", "\x1b[38;5;37m\x1b[38;5;1m",
     "\x1b[36m", "\x1b[0m"},
};
constexpr int kTagColour = 5;
constexpr int kReset = 6;

// Per-thread scratch, reused by every message of the thread.
using ScratchBuffer = fmt::basic_memory_buffer<char, 2048>;
thread_local ScratchBuffer messageText;
thread_local ScratchBuffer tagText;
thread_local ScratchBuffer lineText;

bool isTrailingJunk(char c) { return c == '\0' || c == '\n' || c == '\r'; }

// Set while this thread hands a record to the log plug-in directly. A record
// the log plug-in posts from inside that call is written but not handed back
// to it: handing it back would nest one call deeper per record, without end
// for a log plug-in that logs what it receives.
thread_local bool inDirectLogDelivery = false;

// Writes one line to standard output (unless in the background) and copies
// level > 99 to the system log. 0, or the error of a failed or short write,
// after which the line is lost; the mutex is released either way.
int writeLine(DvrCore& core, uint32_t logId, int32_t level, const char* text, size_t length) {
  while (length > 0 && isTrailingJunk(text[length - 1])) --length;
  if (length == 0) return 0;
  if (static_cast<uint32_t>(level) > 99) {
    syslog(LOG_CRIT, "%.*s", static_cast<int>(std::min<size_t>(length, INT_MAX)), text);
    level = 100;
  }
  if (core.background) return 0;

  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  localtime_r(&t, &local);

  const auto& colours = kColours[core.logColours != 0 ? 1 : 0];
  std::lock_guard lock(core.logMutex);
  tagText.clear();
  if (auto name = core.pluginNames.find(logId); name != core.pluginNames.end())
    tagText.append(name->second.data(), name->second.data() + name->second.size());
  else
    fmt::format_to(std::back_inserter(tagText), "PI{:02x}", logId);
  lineText.clear();
  fmt::format_to(std::back_inserter(lineText), "{}{:%T}.{:03}{} {}{} {}\n", colours[level / 25], local, millis,
                 colours[kTagColour], fmt::string_view(tagText.data(), tagText.size()), colours[kReset],
                 fmt::string_view(text, length));
  // One write, never retried: a console that fails costs one call per line.
  const ssize_t written = ::write(STDOUT_FILENO, lineText.data(), lineText.size());
  if (written < 0) return errno != 0 ? errno : EIO;
  return static_cast<size_t>(written) == lineText.size() ? 0 : EIO;
}

}  // namespace

bool coreLogPasses(int32_t level) noexcept {
  const DvrCore* c = core();
  return c != nullptr && c->logThreshold(0) <= level;
}

void logMessageV(int32_t level, fmt::string_view format, fmt::format_args args) noexcept {
  DvrCore* c = core();
  if (c == nullptr) return;
  try {
    messageText.clear();
    fmt::vformat_to(std::back_inserter(messageText), numberLocale(), format, args);
    if (messageText.size() == 0) return;
    LogEvt event;
    event.source = DVR_ADDRESS_CORE;
    event.param = static_cast<uint32_t>(level);
    event.data = messageText.data();
    event.dataLength = static_cast<uint32_t>(messageText.size());
    c->postEvent(event);
  } catch (const std::exception&) {
    // A line that cannot be formatted or written is lost; the caller goes on.
  }
}

int32_t DvrCore::logThreshold(uint32_t logId) const {
  const int32_t level = logLevels[logId & 0xFF].load(std::memory_order_relaxed);
  return level < 0 ? kDefaultThreshold : level;
}

bool DvrCore::handleLogEvent(const EventParms& event) {
  if ((event.flags & DVR_FLAG_LIVE) == 0) return true;  // stored records are search results
  if (event.dataLength == 0) return false;
  const int32_t level = event.kind == DVR_KIND_LOG ? static_cast<int32_t>(static_cast<uint32_t>(event.param)) : 0;
  const uint32_t logId = logIdOf(event.source);
  if (level < logThreshold(logId)) return false;
  // A console that fails loses the line, never the record: the log plug-in and
  // the subscribers still get it.
  if ((event.flags & DVR_FLAG_TEXT_PAYLOAD) != 0)
    (void)writeLine(*this, logId, level, static_cast<const char*>(event.data), event.dataLength);
  // Once a stop was requested the dispatcher no longer delivers: the log
  // plug-in gets the record at once, on this thread, with the poster's data.
  if (isStopRequested() && logPlugin && !inDirectLogDelivery) {
    narrowIoThreadIfPending();
    EventParms direct = event;
    inDirectLogDelivery = true;
    logPlugin->deliverEventFromAnyThread(direct);
    inDirectLogDelivery = false;
  }
  return true;
}

void DvrCore::writeLogLine(uint32_t logId, int32_t level, const char* text, size_t length) {
  if (const int error = writeLine(*this, logId, level, text, length); error != 0)
    throw std::system_error(error, std::generic_category(), "cannot write to file");
}

}  // namespace tl::core
