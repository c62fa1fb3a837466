#include "core/crash_report.h"

#include <unwind.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/alt_stack.h"
#include "base/module_map.h"
#include "log/log.h"
#include "plugin/call_trace.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DVRCORE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DVRCORE_SANITIZED 1
#endif
#endif

namespace tl::core {

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 48;

// Text built without allocating: the handler may run on a broken heap.
class Text {
 public:
  Text& add(const char* s) {
    while (s != nullptr && *s != '\0' && n_ < sizeof buffer_) buffer_[n_++] = *s++;
    return *this;
  }
  Text& hex(uint64_t v) {
    char digits[16];
    int k = 0;
    do {
      digits[k++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v != 0);
    add("0x");
    while (k > 0 && n_ < sizeof buffer_) buffer_[n_++] = digits[--k];
    return *this;
  }
  Text& dec(uint64_t v) {
    char digits[20];
    int k = 0;
    do {
      digits[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (k > 0 && n_ < sizeof buffer_) buffer_[n_++] = digits[--k];
    return *this;
  }
  const char* data() const { return buffer_; }
  size_t size() const { return n_; }

 private:
  char buffer_[8192];
  size_t n_ = 0;
};

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void addThread(Text& text, const ThreadInfo& self) {
  const char* owner = self.owner != nullptr ? self.owner->fileName : "?";
  switch (self.role) {
    case ThreadRole::main: text.add("the main thread"); break;
    case ThreadRole::io: text.add("the I/O thread"); break;
    case ThreadRole::worker: text.add("the lent worker thread of ").add(owner); break;
    case ThreadRole::reader: text.add("the lent reader thread of ").add(owner); break;
    case ThreadRole::search: text.add("a search thread of ").add(owner); break;
    case ThreadRole::watchdog: text.add("the watchdog thread"); break;
    case ThreadRole::other: text.add("a thread the core did not create"); break;
  }
}

void addDeliveries(Text& text, const PluginTrace& plugin) {
  const uint64_t deliveries = plugin.deliveries.load(std::memory_order_relaxed);
  text.add(plugin.fileName).add(": ").dec(deliveries).add(deliveries == 1 ? " delivery so far" : " deliveries so far");
  if (plugin.timed.load(std::memory_order_relaxed))
    text.add(", ")
        .dec(plugin.deliveryNs.load(std::memory_order_relaxed) / 1'000'000)
        .add(" ms in all, longest ")
        .dec(plugin.longestNs.load(std::memory_order_relaxed) / 1'000'000)
        .add(" ms");
  text.add("\n");
}

struct Frames {
  uintptr_t pc[kMaxFrames];
  int count = 0;
};

// The unwinder linked into the executable: no library to load in the handler.
// A caller's frame is named by the address inside its call instruction, so
// that addr2line finds the calling line; the interrupted frame by its own pc.
_Unwind_Reason_Code addFrame(_Unwind_Context* context, void* arg) {
  auto& frames = *static_cast<Frames*>(arg);
  if (frames.count == kMaxFrames) return _URC_END_OF_STACK;
  int exact = 0;
  const uintptr_t pc = _Unwind_GetIPInfo(context, &exact);
  if (pc == 0) return _URC_END_OF_STACK;
  frames.pc[frames.count++] = exact != 0 ? pc : pc - 1;
  return _URC_NO_REASON;
}

std::atomic<bool> crashing{false};

void onCrash(int signal, siginfo_t* info, void*) {
  const int savedErrno = errno;
  // A second thread crashing meanwhile waits for the first report; the
  // first one's re-raise ends the process.
  if (!crashing.exchange(true)) {
    Text text;
    const ThreadInfo& self = thisThread();
    text.add("dvrcore crashed: ").add(signalName(signal)).add(" (code ").dec(static_cast<uint32_t>(info->si_code));
    text.add("), fault address ").hex(reinterpret_cast<uintptr_t>(info->si_addr)).add("\nthread: ");
    addThread(text, self);
    text.add("\n");
    PluginTrace* plugin = self.call.plugin.load(std::memory_order_acquire);
    if (plugin != nullptr) {
      text.add("inside: ").add(plugin->fileName).add(" \"").add(self.call.entry.load(std::memory_order_relaxed));
      text.add("\"");
      if (self.call.delivery.load(std::memory_order_relaxed)) {
        const uint64_t source = self.call.source.load(std::memory_order_relaxed);
        text.add(", delivering an event of kind ")
            .add(kindName(self.call.kind.load(std::memory_order_relaxed)))
            .add(" from ")
            .hex(source);
        if (source == DVR_ADDRESS_CORE) text.add(" (the core)");
      }
      text.add("\n");
    } else {
      text.add("inside: no plug-in call\n");
    }
    if (plugin == nullptr) plugin = self.owner;
    if (plugin != nullptr) addDeliveries(text, *plugin);
    text.add("backtrace (module+offset; addr2line -f -e MODULE OFFSET):\n");
    Frames frames;
    _Unwind_Backtrace(addFrame, &frames);
    for (int i = 0; i < frames.count; ++i) {
      char module[256];
      uintptr_t offset = 0;
      const uintptr_t address = frames.pc[i];
      text.add("  #").dec(static_cast<uint32_t>(i)).add(" ");
      if (findModule(address, module, sizeof module, offset))
        text.add(module).add("+").hex(offset).add("\n");
      else
        text.hex(address).add("\n");
    }
    writeAll(STDERR_FILENO, text.data(), text.size());
    const int fd = open(kCrashFileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      writeAll(fd, text.data(), text.size());
      fsync(fd);
      close(fd);
    }
  } else {
    pause();
  }
  // The handler was reset on entry (SA_RESETHAND): the signal, sent again to
  // this thread, takes its default action once the handler returns.
  syscall(SYS_tgkill, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), signal);
  errno = savedErrno;
}

}  // namespace

bool crashHandlerAvailable() {
#ifdef DVRCORE_SANITIZED
  return false;
#else
  return true;
#endif
}

void installCrashHandler() {
  setThreadRole(ThreadRole::main);
  if (!crashHandlerAvailable()) return;
  provideAltStack();
  refreshModuleMap();
  struct sigaction action {};
  action.sa_sigaction = onCrash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : kCrashSignals) sigaction(signal, &action, nullptr);
}

void reportPreviousCrash() {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(kCrashFileName, ec)) return;
  std::ifstream in(kCrashFileName, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string report = text.str();
  while (!report.empty() && report.back() == '\n') report.pop_back();
  logMessage(100, "the previous run crashed; its report ({}):\n{}", kCrashFileName, report);
  std::filesystem::rename(kCrashFileName, kReportedCrashFileName, ec);
  if (ec) std::filesystem::remove(kCrashFileName, ec);
}

}  // namespace tl::core
