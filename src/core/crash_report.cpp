#include "core/crash_report.h"

#include <unwind.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/chrono.h>

#include "base/alt_stack.h"
#include "base/module_map.h"
#include "base/sanitized_build.h"
#include "log/log.h"
#include "plugin/call_trace.h"

namespace tl::core {

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 48;
// Read at installation: sysconf is not async-signal-safe.
uintptr_t pageSize = 4096;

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
  Text& signedDec(int64_t v) {
    if (v < 0) add("-");
    return dec(v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
  }
  const char* data() const { return buffer_; }
  size_t size() const { return n_; }
  void clear() { n_ = 0; }

 private:
  char buffer_[8192];
  size_t n_ = 0;
};

// 0, or the errno of the write that failed.
int writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// The report goes to standard error and, while it can, to the crash file.
struct Output {
  int file = -1;
  int fileError = 0;  // errno of the file's open or of its first failed write
  bool opened = false;

  void emit(Text& text) {
    writeAll(STDERR_FILENO, text.data(), text.size());
    if (file >= 0 && fileError == 0) fileError = writeAll(file, text.data(), text.size());
    text.clear();
  }
};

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

// The kernel's reason for a fault, by signal and si_code.
const char* faultCodeName(int signal, int code) {
  switch (signal) {
    case SIGSEGV:
      switch (code) {
        case SEGV_MAPERR: return "SEGV_MAPERR, address not mapped";
        case SEGV_ACCERR: return "SEGV_ACCERR, access not permitted";
        case SEGV_BNDERR: return "SEGV_BNDERR, bounds check failed";
        case SEGV_PKUERR: return "SEGV_PKUERR, protection key denied";
      }
      break;
    case SIGBUS:
      switch (code) {
        case BUS_ADRALN: return "BUS_ADRALN, misaligned address";
        case BUS_ADRERR: return "BUS_ADRERR, no such physical address (past the end of a mapped file)";
        case BUS_OBJERR: return "BUS_OBJERR, hardware error";
        case BUS_MCEERR_AR: return "BUS_MCEERR_AR, memory error";
        case BUS_MCEERR_AO: return "BUS_MCEERR_AO, memory error";
      }
      break;
    case SIGILL:
      switch (code) {
        case ILL_ILLOPC: return "ILL_ILLOPC, illegal opcode";
        case ILL_ILLOPN: return "ILL_ILLOPN, illegal operand";
        case ILL_ILLADR: return "ILL_ILLADR, illegal addressing mode";
        case ILL_ILLTRP: return "ILL_ILLTRP, illegal trap";
        case ILL_PRVOPC: return "ILL_PRVOPC, privileged opcode";
        case ILL_PRVREG: return "ILL_PRVREG, privileged register";
        case ILL_COPROC: return "ILL_COPROC, coprocessor error";
        case ILL_BADSTK: return "ILL_BADSTK, internal stack error";
      }
      break;
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV: return "FPE_INTDIV, integer divide by zero";
        case FPE_INTOVF: return "FPE_INTOVF, integer overflow";
        case FPE_FLTDIV: return "FPE_FLTDIV, floating-point divide by zero";
        case FPE_FLTOVF: return "FPE_FLTOVF, floating-point overflow";
        case FPE_FLTUND: return "FPE_FLTUND, floating-point underflow";
        case FPE_FLTRES: return "FPE_FLTRES, floating-point inexact result";
        case FPE_FLTINV: return "FPE_FLTINV, invalid floating-point operation";
        case FPE_FLTSUB: return "FPE_FLTSUB, subscript out of range";
      }
      break;
  }
  return nullptr;
}

// The text of the errors a crash file's open or write can meet.
const char* errorName(int error) {
  switch (error) {
    case EROFS: return "Read-only file system";
    case EACCES: return "Permission denied";
    case EPERM: return "Operation not permitted";
    case ENOSPC: return "No space left on device";
    case EDQUOT: return "Disk quota exceeded";
    case EFBIG: return "File too large";
    case EIO: return "Input/output error";
    case ENOENT: return "No such file or directory";
    case ENOTDIR: return "Not a directory";
    case EISDIR: return "Is a directory";
    case ETXTBSY: return "Text file busy";
    case EMFILE: return "Too many open files";
    case ENFILE: return "Too many open files in system";
    case ENAMETOOLONG: return "File name too long";
    case ELOOP: return "Too many levels of symbolic links";
    default: return nullptr;
  }
}

void addError(Text& text, int error) {
  if (const char* name = errorName(error))
    text.add(name);
  else
    text.add("errno ").dec(static_cast<uint32_t>(error));
}

// The command name of process `pid`, followed by ", "; nothing when it is gone.
void addProcessName(Text& text, pid_t pid) {
  char name[32] = "/proc/";  // the path, then the name read into it
  char digits[12];
  int k = 0;
  for (auto v = static_cast<uint32_t>(pid); k == 0 || v != 0; v /= 10) digits[k++] = static_cast<char>('0' + v % 10);
  size_t n = std::strlen(name);
  while (k > 0) name[n++] = digits[--k];
  std::memcpy(name + n, "/comm", sizeof "/comm");
  const int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t got = read(fd, name, sizeof name - 1);
  close(fd);
  if (got <= 0) return;
  name[got] = '\0';
  if (char* newline = std::strchr(name, '\n')) *newline = '\0';
  if (name[0] != '\0') text.add(name).add(", ");
}

// The first line: the signal and where it came from. A fault names the
// kernel's reason and address; a signal sent with kill, tgkill or sigqueue
// names its sender, whose pid the other fields would otherwise show as an
// address.
void addCause(Text& text, int signal, const siginfo_t& info) {
  text.add("dvrcore crashed: ").add(signalName(signal));
  const int code = info.si_code;
  if (code > 0 && code != SI_KERNEL) {
    text.add(" (");
    if (const char* name = faultCodeName(signal, code))
      text.add(name);
    else
      text.add("code ").signedDec(code);
    text.add("), fault address ").hex(reinterpret_cast<uintptr_t>(info.si_addr));
  } else if (code == SI_USER || code == SI_TKILL || code == SI_QUEUE) {
    const char* how = code == SI_USER ? "kill" : code == SI_TKILL ? "tgkill" : "sigqueue";
    if (info.si_pid == getpid()) {
      text.add(", raised by the process itself (").add(code == SI_TKILL ? "abort or raise" : how).add(")");
    } else {
      text.add(", sent by pid ").dec(static_cast<uint32_t>(info.si_pid)).add(" (");
      addProcessName(text, info.si_pid);
      text.add("uid ").dec(info.si_uid).add(") with ").add(how);
    }
  } else if (code == SI_KERNEL) {
    text.add(" (SI_KERNEL, raised by the kernel; no fault address)");
  } else {
    text.add(" (code ").signedDec(code).add(", not a fault)");
  }
  text.add("\n");
}

void addThread(Text& text, const ThreadInfo& self) {
  const char* owner = self.owner != nullptr ? self.owner->fileName : "?";
  text.add("thread: ");
  switch (self.role) {
    case ThreadRole::main: text.add("the main thread"); break;
    case ThreadRole::io: text.add("the I/O thread"); break;
    case ThreadRole::worker: text.add("the lent worker thread of ").add(owner); break;
    case ThreadRole::reader: text.add("the lent reader thread of ").add(owner); break;
    case ThreadRole::search: text.add("a search thread of ").add(owner); break;
    case ThreadRole::watchdog: text.add("the watchdog thread"); break;
    case ThreadRole::other: {
      // Nothing else names it: its id, its name and the code that started it.
      char name[17] = {};
      prctl(PR_GET_NAME, name, 0, 0, 0);
      text.add("a thread the core did not create (tid ").dec(static_cast<uint32_t>(syscall(SYS_gettid)));
      text.add(", \"").add(name).add("\")");
      if (self.startedFrom != 0) {
        text.add(", started by ");
        ModuleHit hit;
        if (findModule(self.startedFrom, hit))
          text.add(hit.path).add("+").hex(hit.offset);
        else
          text.hex(self.startedFrom);
      }
      break;
    }
  }
  text.add("\n");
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

// The plug-ins unloaded last, and how long before the crash.
void addUnloaded(Text& text) {
  ClosedLibrary closed[kClosedLibrariesKept];
  const size_t count = recentlyClosedLibraries(closed);
  if (count == 0) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t nowNs = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  text.add("unloaded most recently: ");
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text.add(", ");
    text.add(closed[i].plugin != nullptr ? closed[i].plugin->fileName : "?").add(" ");
    text.dec(static_cast<uint64_t>(nowNs > closed[i].closedNs ? nowNs - closed[i].closedNs : 0) / 1'000'000);
    text.add(" ms before");
  }
  text.add("\n");
}

// Where the thread was interrupted; 0 where this build does not know.
uintptr_t interruptedPc(const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  if (uc == nullptr) return 0;
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  return 0;
#endif
}

bool isMapped(uintptr_t address) {
  unsigned char resident;
  return mincore(reinterpret_cast<void*>(address & ~(pageSize - 1)), 1, &resident) == 0 || errno != ENOMEM;
}

void addModuleAndOffset(Text& text, uintptr_t address) {
  ModuleHit hit;
  if (findModule(address, hit))
    text.add(hit.path).add("+").hex(hit.offset);
  else
    text.hex(address);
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

void writeReport(int signal, const siginfo_t& info, const void* context) {
  Output out;
  out.file = open(kCrashFileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  out.opened = out.file >= 0;
  if (!out.opened) out.fileError = errno;

  // What is known without unwinding goes out first: an unwinder that meets a
  // broken stack cannot take it with it.
  Text text;
  const ThreadInfo& self = thisThread();
  addCause(text, signal, info);
  addThread(text, self);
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
  // Code unmapped under a running thread: a library closed while a thread
  // of its own still ran in it. The unwinder would read that code, so the
  // backtrace is the interrupted address alone.
  const uintptr_t pc = interruptedPc(context);
  const bool codeGone = pc != 0 && !isMapped(pc);
  if (codeGone) {
    text.add("code: ").hex(pc).add(" is no longer mapped");
    ModuleHit hit;
    if (findModule(pc, hit)) text.add("; it was ").add(hit.path).add("+").hex(hit.offset);
    text.add("\n");
  }
  addUnloaded(text);
  out.emit(text);

  text.add("backtrace (module+offset; addr2line -f -e MODULE OFFSET):\n");
  if (codeGone) {
    text.add("  #0 ");
    addModuleAndOffset(text, pc);
    text.add(" (no longer mapped)\n");
  } else {
    Frames frames;
    _Unwind_Backtrace(addFrame, &frames);
    for (int i = 0; i < frames.count; ++i) {
      text.add("  #").dec(static_cast<uint32_t>(i)).add(" ");
      addModuleAndOffset(text, frames.pc[i]);
      text.add("\n");
    }
  }
  out.emit(text);

  if (out.file >= 0) {
    if (fsync(out.file) != 0 && out.fileError == 0 && errno != EINVAL) out.fileError = errno;
    close(out.file);
  }
  if (out.fileError != 0) {
    text.add("dvrcore: this report could not be written ").add(out.opened ? "whole " : "").add("to ");
    text.add(kCrashFileName).add(": ");
    addError(text, out.fileError);
    text.add("\n");
    writeAll(STDERR_FILENO, text.data(), text.size());
  }
}

void onCrash(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  // A second thread crashing meanwhile waits for the first report; the
  // first one's re-raise ends the process.
  if (!crashing.exchange(true))
    writeReport(signal, *info, context);
  else
    pause();
  // The handler was reset on entry (SA_RESETHAND): the signal, sent again to
  // this thread, takes its default action once the handler returns.
  syscall(SYS_tgkill, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), signal);
  errno = savedErrno;
}

// A crash on one thread while another ends the process normally (a thread
// a plug-in left running meets its unmapped code during the unload pass):
// the end waits here for the report, whose re-raise then ends the process
// with the signal's status rather than a clean exit.
void waitForCrashReport() {
  while (crashing.load()) pause();
}

void logReport(const std::string& report) {
  logMessage(100, "the previous run crashed; its report ({}):\n{}", kCrashFileName, report);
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
  if (const long size = sysconf(_SC_PAGESIZE); size > 0) pageSize = static_cast<uintptr_t>(size);
  provideAltStack();
  refreshModuleMap();
  struct sigaction action {};
  action.sa_sigaction = onCrash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : kCrashSignals) sigaction(signal, &action, nullptr);
  std::atexit(waitForCrashReport);
}

void reportPreviousCrash() {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_regular_file(kCrashFileName, ec)) return;
  std::ifstream in(kCrashFileName, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  in.close();
  std::string report = text.str();
  while (!report.empty() && report.back() == '\n') report.pop_back();
  // Emptied by an earlier start that could not remove it.
  if (report.empty()) return;

  // The report is marked as reported before it is logged; one that cannot
  // be marked is not logged, so no later start logs that crash again.
  std::error_code renameError, removeError;
  fs::rename(kCrashFileName, kReportedCrashFileName, renameError);
  if (!renameError) return logReport(report);
  const std::string cannot = fmt::format("dvrcore: {} cannot be renamed to {}", kCrashFileName, kReportedCrashFileName);
  fs::remove(kCrashFileName, removeError);
  if (!removeError) {
    std::cerr << fmt::format("{} ({}): removed it instead\n", cannot, renameError.message()) << std::flush;
    return logReport(report);
  }
  if (const int fd = open(kCrashFileName, O_WRONLY | O_TRUNC | O_CLOEXEC); fd >= 0) {
    close(fd);
    std::cerr << fmt::format("{} nor removed ({}): emptied it instead, so that its crash is reported once\n", cannot,
                             removeError.message())
              << std::flush;
    return logReport(report);
  }
  struct stat st {};
  std::string written;
  if (stat(kCrashFileName, &st) == 0)
    written = fmt::format(", written {:%Y-%m-%d %H:%M:%S} UTC,", fmt::gmtime(st.st_mtime));
  std::cerr << fmt::format("{} nor removed ({}): its report{} is not logged, so that no crash is reported twice; "
                           "read it there\n",
                           cannot, removeError.message(), written)
            << std::flush;
}

}  // namespace tl::core
