// dvrcore-plugin-check: tells a plug-in's author what the plug-in does wrong.
//
// It reads the plug-in's exports, lays out a scratch device folder holding the
// plug-in(s) and LogPI, runs the core on it in a child process with this
// program as its daemon, drives traffic at the plug-ins (for a few seconds,
// live events of the kinds they ask for at a camera's rate, a search with a
// cancel if they answer searches; then a daemon packet for each id and the
// stop), watches for posts a while after the last "Unload", and reports what
// the core observed. Exit status: 0 no fault found, 1 faults found, 2 the
// check could not run; --help exits 0.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "check_notes.h"
#include "config/settings.h"
#include "config/xml.h"
#include "core/crash_report.h"
#include "core_host.h"
#include "exports.h"
#include "ipc/ipc_packet.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace dvrcheck {
namespace {

constexpr auto kStartBound = 30s;      // until the traffic has been posted
constexpr auto kPacketsSettle = 500ms;  // daemon packets delivered before the stop
constexpr auto kStopBound = 20s;       // from the stop packet to the exit
constexpr auto kLentThreadBound = 3s;  // a lent thread's return after "Close"
constexpr auto kStuckGrace = 1s;       // a stuck call's chance to return once named
constexpr int kDefaultSeconds = 3;
// parse rejects --seconds values outside 1 to kMaxSeconds.
constexpr int kMaxSeconds = 3600;

const char kUsage[] =
    "usage: dvrcore-plugin-check [-k DIR] [-l LOGPI.so] [--seconds N] [--search FILE] PLUGIN.so [PLUGIN.so ...]\n"
    "  Runs the core with the plug-ins (and LogPI) on a scratch device folder, drives\n"
    "  traffic at them and reports what each does wrong; exit 0 when nothing was found,\n"
    "  1 when faults were found, 2 when the check could not run.\n"
    "  A plug-in's settings files beside it (<stem>.xml, <stem>.cfg) are copied into the\n"
    "  working directory, where plug-ins read their settings.\n"
    "  -k DIR         lay the device folder out in DIR and keep it (default: a temporary folder,\n"
    "                 kept only when faults were found)\n"
    "  -l LOGPI.so    the log plug-in to load (default: the one installed with this tool)\n"
    "  --seconds N    how long the live traffic runs (default 3)\n"
    "  --search FILE  the search request's data: the file's bytes (default: the text\n"
    "                 \"dvrcore-plugin-check\")\n"
    "  -h, --help     print this and exit\n";

// The files beside a plug-in that hold its settings: <stem> plus one of these.
constexpr const char* kSettingsExtensions[] = {".xml", ".cfg"};

// An empty keepDir means a temporary folder, removed when no fault is found; an empty logPi is
// filled in by main from findLogPi.
struct Options {
  std::string keepDir;
  std::string logPi;
  std::vector<fs::path> plugins;
  int seconds = kDefaultSeconds;
  std::string searchRequest = "dvrcore-plugin-check";
  bool help = false;
};

// Null after a line on standard error when the arguments are wrong.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    // Help returns at once, so any argument after it is not looked at.
    if (arg == "-h" || arg == "--help") {
      o.help = true;
      return o;
    } else if ((arg == "-k" || arg == "-l") && hasValue) {
      (arg == "-k" ? o.keepDir : o.logPi) = argv[++i];
    } else if (arg == "--seconds" && hasValue) {
      const std::string value = argv[++i];
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      // Rejects text strtol did not fully consume, so "5s", "" and "0" all fail, as does anything
      // above kMaxSeconds.
      if (value.empty() || *end != '\0' || n < 1 || n > kMaxSeconds) {
        std::fprintf(stderr, "dvrcore-plugin-check: --seconds takes a whole number of seconds from 1 to %d, not \"%s\"\n",
                     kMaxSeconds, value.c_str());
        return std::nullopt;
      }
      o.seconds = static_cast<int>(n);
    } else if (arg == "--search" && hasValue) {
      const std::string file = argv[++i];
      std::ifstream in(file, std::ios::binary);
      std::ostringstream bytes;
      if (in) bytes << in.rdbuf();
      // The bytes go through the stream buffer, so the stream's own state reflects whether the
      // file opened, and an empty file gives an empty request.
      if (!in) {
        std::fprintf(stderr, "dvrcore-plugin-check: cannot read the search request %s\n", file.c_str());
        return std::nullopt;
      }
      o.searchRequest = bytes.str();
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "dvrcore-plugin-check: unknown option or missing value: %s\n", arg.c_str());
      return std::nullopt;
    } else {
      o.plugins.emplace_back(arg);
    }
  }
  // No plug-in named: null without a line of its own, and main prints the usage to standard error.
  if (o.plugins.empty()) return std::nullopt;
  return o;
}

// LogPI beside the tool: installed (bin/ -> lib/dvrcore/), in the build tree
// (tools/ -> plugins/), or on a device.
std::string findLogPi() {
  std::error_code ec;
  // If /proc/self/exe cannot be resolved, ec stays set and the loop's !ec test skips every
  // candidate, including the fixed device path; candidates are tried in order and the first that
  // exists is returned.
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  const fs::path dir = exe.parent_path();
  for (const fs::path& candidate : {dir / "../lib/dvrcore/LogPI.so", dir / "../plugins/LogPI.so",
                                    fs::path("/opt/dvrcore/plugins/LogPI.so")})
    if (!ec && fs::exists(candidate, ec)) return fs::canonical(candidate, ec).string();
  return {};
}

// The header's length counts the header plus the payload; the payload follows the header's raw
// bytes.
std::string packet(uint32_t address, uint32_t type, const std::string& payload) {
  const tl::core::IpcHeader header{static_cast<uint32_t>(tl::core::kIpcHeaderSize + payload.size()), address, type,
                                   0};
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + payload;
}

// Collects notes per plug-in file, info and faults apart, dropping exact duplicate lines; an empty
// file name holds faults of the core as a whole.
class Report {
 public:
  void sent(const std::string& text) { sent_ = text; }
  void add(const Note& n) {
    // A note tagged kInfo goes to info_; any other tag, kFault included, goes to faults_.
    auto& lines = n.tag == kInfo ? info_[n.file] : faults_[n.file];
    if (std::find(lines.begin(), lines.end(), n.text) == lines.end()) lines.push_back(n.text);
  }
  void fault(const std::string& file, const std::string& text) { add(Note{std::string(kFault), file, text}); }
  size_t faultCount() const {
    size_t n = 0;
    for (const auto& [file, lines] : faults_) n += lines.size();
    return n;
  }
  // Prints in the order of `files`, each file's info lines before its faults, then faults filed
  // under names not in `files` (such as the empty name) with the tool's prefix.
  void print(const std::vector<std::string>& files) const {
    if (!sent_.empty()) std::printf("dvrcore-plugin-check: %s\n", sent_.c_str());
    for (const auto& file : files) {
      if (auto it = info_.find(file); it != info_.end())
        for (const auto& line : it->second) std::printf("%s: %s\n", file.c_str(), line.c_str());
      const auto it = faults_.find(file);
      if (it == faults_.end() || it->second.empty()) {
        std::printf("%s: no fault found\n", file.c_str());
        continue;
      }
      for (const auto& line : it->second) std::printf("%s: FAULT %s\n", file.c_str(), line.c_str());
    }
    for (const auto& [file, lines] : faults_) {
      if (std::find(files.begin(), files.end(), file) != files.end()) continue;
      for (const auto& line : lines) std::printf("dvrcore-plugin-check: FAULT %s\n", line.c_str());
    }
  }

 private:
  std::string sent_;
  std::map<std::string, std::vector<std::string>> info_, faults_;
};

bool copyInto(const fs::path& from, const fs::path& to, std::string& error) {
  std::error_code ec;
  // Overwriting lets a folder kept with -k be laid out again.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) error = "cannot copy " + from.string() + " to " + to.string() + ": " + ec.message();
  return !ec;
}

// plugins/ with LogPI and the plug-ins, their settings files in the working
// directory, and a core.xml that makes the core time every delivery. A crash
// report left by an earlier check in a kept folder is removed.
bool layOut(const fs::path& dir, const Options& o, std::string& error) {
  std::error_code ec;
  fs::create_directories(dir / "plugins", ec);
  if (ec) {
    error = "cannot create " + (dir / "plugins").string() + ": " + ec.message();
    return false;
  }
  for (const auto& plugin : o.plugins) {
    if (!copyInto(plugin, dir / "plugins" / plugin.filename(), error)) return false;
    for (const char* extension : kSettingsExtensions) {
      fs::path settings = plugin;
      // For /a/Foo.so this gives /a/Foo.xml and /a/Foo.cfg, copied into the working directory
      // itself, not into plugins/.
      settings.replace_extension(extension);
      if (fs::is_regular_file(settings, ec) && !copyInto(settings, dir / settings.filename(), error)) return false;
    }
  }
  // Removing an earlier crash report keeps crashFault from blaming a plug-in for a crash of an
  // earlier run.
  fs::remove(dir / tl::core::kCrashFileName, ec);
  const bool logPiChecked = std::any_of(o.plugins.begin(), o.plugins.end(),
                                        [](const fs::path& p) { return p.filename() == "LogPI.so"; });
  // A LogPI.so among the plug-ins under check is already in plugins/ and is not replaced by the -l
  // or installed one.
  if (!logPiChecked && !copyInto(o.logPi, dir / "plugins" / "LogPI.so", error)) return false;
  std::ofstream xml(dir / "core.xml");
  xml << "<?xml version=\"1.0\"?>\n<qDVR><Modules><Module><Plugin ID=\"" << tl::core::kCoreXmlId
      << "\" LogLevel=\"0\"/></Module></Modules></qDVR>\n";
  if (!xml) {
    error = "cannot write " + (dir / "core.xml").string();
    return false;
  }
  return true;
}

std::string signalName(int signal) {
  // For example SIGSEGV from the abbreviation "SEGV"; a number with no abbreviation reads "signal
  // N".
  const char* abbrev = sigabbrev_np(signal);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(signal);
}

// The fault of a plug-in under check that the core's crash report names:
// the plug-in the crashed thread was inside, or else the first of them whose
// code is in the backtrace. False when the report names none (or there is no
// report: a sanitizer build keeps its own).
bool crashFault(const fs::path& reportFile, const std::vector<std::string>& files, int signal, std::string& file,
                std::string& text) {
  std::ifstream in(reportFile);
  std::string thread, inside, line, inCode;
  // Keeps the first "thread: " and "inside: " lines, and the first backtrace frame whose module
  // file is one under check.
  while (std::getline(in, line)) {
    if (line.rfind("thread: ", 0) == 0 && thread.empty()) thread = line.substr(8);
    else if (line.rfind("inside: ", 0) == 0 && inside.empty()) inside = line.substr(8);
    else if (line.rfind("  #", 0) == 0 && inCode.empty()) {
      // A frame line such as "  #3 /dev/plugins/Foo.so+0x1a2": the module runs from the first
      // space after "  #3" to the last '+', giving "Foo.so".
      const auto space = line.find(' ', 3);
      const auto plus = line.rfind('+');
      if (space == std::string::npos || plus == std::string::npos || plus < space) continue;
      const std::string module = fs::path(line.substr(space + 1, plus - space - 1)).filename().string();
      if (std::find(files.begin(), files.end(), module) != files.end()) inCode = module;
    }
  }
  const std::string where = "; the core's crash report, with a backtrace: " + reportFile.string();
  const std::string on = thread.empty() ? std::string() : " on " + thread;
  // The "inside" line is the file name, a space, then the quoted call, e.g. Foo.so "OnEvent",
  // delivering...; the text keeps the quoted call, then the thread, then the rest of the line.
  const auto quote = inside.find(" \"");
  if (quote != std::string::npos && std::find(files.begin(), files.end(), inside.substr(0, quote)) != files.end()) {
    file = inside.substr(0, quote);
    // "OnEvent", delivering an event of kind alarm from 0x...
    const std::string call = inside.substr(quote + 1);
    const auto close = call.find('"', 1);
    text = "crashed the core with " + signalName(signal) + " inside " + call.substr(0, close + 1) + on +
           (close + 1 < call.size() ? call.substr(close + 1) : std::string()) + where;
    return true;
  }
  // With no "inside" line naming a checked plug-in, the first backtrace frame in one of them takes
  // the blame instead.
  if (inCode.empty()) return false;
  file = inCode;
  text = "crashed the core with " + signalName(signal) + " in its own code" + on +
         ", outside any call from the core (a thread of its own, or code it left running)" + where;
  return true;
}

// The daemon's side: feeds the core its identity, a packet per plug-in id and
// the stop, reads what the plug-ins send, and watches the notes and the clock.
class Session {
 public:
  Session(pid_t child, int daemonFd, int notesFd, Report& report, fs::path crashFile, std::vector<std::string> files)
      : child_(child),
        daemonFd_(daemonFd),
        notesFd_(notesFd),
        report_(report),
        crashFile_(std::move(crashFile)),
        files_(std::move(files)) {}

  // Sends the identity, then loops on the notes and the channel every 50 ms until the child exits
  // or is killed. The stop follows kPacketsSettle after the ready note, and each bound that runs
  // out files a fault and kills the child.
  void run() {
    // The identity payload is the name and the version, each ending in a NUL byte.
    send(packet(0, tl::core::kIpcTypeIdentity, std::string("dvrcore-plugin-check\0") + "1.0" + '\0'));
    deadline_ = Clock::now() + kStartBound;
    while (!exited_) {
      pollOnce();
      reap();
      if (exited_) break;
      const auto now = Clock::now();
      // The stop goes out only once, kPacketsSettle after the daemon packets went out on the ready
      // note; from then on the deadline is kStopBound.
      if (stopSentAt_ == Clock::time_point{} && readyAt_ != Clock::time_point{} && now >= readyAt_ + kPacketsSettle) {
        send(packet(0, tl::core::kIpcTypeStop, {}));
        stopSentAt_ = now;
        deadline_ = now + kStopBound;
      }
      // Keys are "file\nwhich"; the first lent thread overdue by kLentThreadBound after its
      // joining note is reported and ends the run.
      for (const auto& [key, since] : joining_) {
        if (now < since + kLentThreadBound) continue;
        const auto file = key.substr(0, key.find('\n'));
        const auto which = key.substr(key.find('\n') + 1);
        report_.fault(file, "its lent " + which + " thread had not returned " +
                                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kLentThreadBound).count()) +
                                " s after \"Close\": " +
                                (which == "worker" ? std::string("\"IOCTL\" code 1") : std::string("\"Read\"")) +
                                " must return once \"Close\" was called, or the core never finishes unloading");
        kill();
        return;
      }
      // A call named as stuck that does not return: the run ends here.
      if (stuckAt_ != Clock::time_point{} && now >= stuckAt_ + kStuckGrace) {
        kill();
        return;
      }
      // The fault has no file, since the deadline alone cannot tell which plug-in held the core.
      if (now >= deadline_) {
        report_.fault({}, std::string(stopSentAt_ == Clock::time_point{} ? "the core did not finish starting"
                                                                          : "the core did not stop") +
                              " in time; the last thing it did: " + lastPhase_ +
                              " (a plug-in call that does not return holds it: \"OnEvent\" the dispatcher, "
                              "\"OnIpcResult\" the daemon's packets and with them the stop)");
        kill();
        return;
      }
    }
  }

  int status() const { return status_; }

 private:
  // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; the result is not
  // checked.
  void send(const std::string& bytes) { (void)::send(daemonFd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  void pollOnce() {
    pollfd fds[2] = {{notesFd_, POLLIN, 0}, {daemonFd_, POLLIN, 0}};
    // The 50 ms timeout bounds how late run() notices a deadline or a timer.
    if (::poll(fds, 2, 50) <= 0) return;
    if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) readNotes();
    if ((fds[1].revents & POLLIN) != 0) {
      char buffer[65536];
      (void)::recv(daemonFd_, buffer, sizeof buffer, MSG_DONTWAIT);  // what plug-ins send: taken and let go
    }
  }

  void readNotes() {
    char buffer[4096];
    const ssize_t n = ::read(notesFd_, buffer, sizeof buffer);
    if (n <= 0) return;
    pending_.append(buffer, static_cast<size_t>(n));
    // Only whole lines are parsed; a partial line stays in pending_ until a later read brings its
    // newline, and a line parseNote rejects is dropped.
    for (size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1)) {
      Note note;
      if (parseNote(std::string_view(pending_).substr(0, end), note)) onNote(note);
    }
  }

  void onNote(const Note& n) {
    if (n.tag == kFault || n.tag == kInfo) {
      report_.add(n);
    } else if (n.tag == kSent) {
      report_.sent(n.text);
    } else if (n.tag == kStuck) {
      // A stuck note starts the kStuckGrace timer in run(); a returned note clears it.
      stuckAt_ = Clock::now();
    } else if (n.tag == kReturned) {
      stuckAt_ = {};
    } else if (n.tag == kPhase) {
      lastPhase_ = n.text + " " + n.file;
    } else if (n.tag == kJoining) {
      joining_[n.file + '\n' + n.text] = Clock::now();
      lastPhase_ = "waiting for the lent " + n.text + " thread of " + n.file;
    } else if (n.tag == kJoined) {
      joining_.erase(n.file + '\n' + n.text);
    } else if (n.tag == kReady) {
      lastPhase_ = "delivering the traffic";
      // The ready note's text lists plug-in ids in hexadecimal, separated by spaces, e.g. "1a 2b";
      // each id, shifted into the address, gets one packet.
      for (size_t at = 0; at < n.text.size();) {
        const size_t end = n.text.find(' ', at);
        const auto id = std::strtoul(n.text.substr(at, end - at).c_str(), nullptr, 16);
        send(packet(static_cast<uint32_t>(id) << tl::core::kIpcAddressIdShift, 0x100, "dvrcore-plugin-check"));
        at = end == std::string::npos ? n.text.size() : end + 1;
      }
      // Starts the kPacketsSettle wait before the stop.
      readyAt_ = Clock::now();
    }
  }

  void reap() {
    int status = 0;
    // WNOHANG: returns at once while the child still runs.
    if (::waitpid(child_, &status, WNOHANG) != child_) return;
    exited_ = true;
    // What the child wrote just before it ended.
    for (int i = 0; i < 100; ++i) {
      pollfd fd{notesFd_, POLLIN, 0};
      if (::poll(&fd, 1, 0) <= 0 || (fd.revents & POLLIN) == 0) break;
      readNotes();
    }
    if (WIFSIGNALED(status)) {
      std::string file, text;
      if (crashFault(crashFile_, files_, WTERMSIG(status), file, text))
        report_.fault(file, text);
      else
        report_.fault({}, "the core died of " + signalName(WTERMSIG(status)) + "; the last thing it did: " + lastPhase_);
      // A death by signal is recorded as 128 plus the signal number, as shells report it.
      status_ = 128 + WTERMSIG(status);
    } else if (WEXITSTATUS(status) != 0) {
      report_.fault({}, "the core exited with status " + std::to_string(WEXITSTATUS(status)) +
                            "; the last thing it did: " + lastPhase_);
      status_ = WEXITSTATUS(status);
    }
  }

  // SIGKILL, then a blocking wait to reap the child, and exited_ ends run()'s loop.
  void kill() {
    ::kill(child_, SIGKILL);
    int status = 0;
    ::waitpid(child_, &status, 0);
    exited_ = true;
  }

  pid_t child_;
  int daemonFd_, notesFd_;
  Report& report_;
  const fs::path crashFile_;
  const std::vector<std::string> files_;
  bool exited_ = false;
  int status_ = 0;
  std::string pending_;
  std::string lastPhase_ = "starting";
  std::map<std::string, Clock::time_point> joining_;
  // A default (zero) time point means the event has not happened yet.
  Clock::time_point deadline_, readyAt_, stopSentAt_, stuckAt_;
};

// Reads every plug-in's exports before any folder is made; one that is not a 64-bit ELF shared
// object ends the check with 2.
int check(const Options& options) {
  Report report;
  std::vector<std::string> files;
  for (const auto& plugin : options.plugins) {
    const std::string file = plugin.filename().string();
    files.push_back(file);
    std::vector<std::string> names;
    std::string error;
    if (!readExports(plugin.string(), names, error)) {
      std::fprintf(stderr, "dvrcore-plugin-check: %s %s\n", plugin.c_str(), error.c_str());
      return 2;
    }
    for (const auto& fault : exportFaults(names)) report.fault(file, fault);
  }

  fs::path dir = options.keepDir;
  if (dir.empty()) {
    // mkdtemp replaces the trailing XXXXXX in place, so pattern then names the created folder.
    std::string pattern = (fs::temp_directory_path() / "dvrcore-plugin-check.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("dvrcore-plugin-check: mkdtemp");
      return 2;
    }
    dir = pattern;
  }
  std::error_code ec;
  // An absolute path stays right after the child's chdir and in the printed report.
  dir = fs::absolute(dir, ec);
  std::string error;
  if (!layOut(dir, options, error)) {
    std::fprintf(stderr, "dvrcore-plugin-check: %s\n", error.c_str());
    return 2;
  }

  int channel[2], notes[2];
  // SOCK_SEQPACKET keeps each daemon packet whole; CLOEXEC keeps both channels out of any program
  // the core runs.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0 || ::pipe2(notes, O_CLOEXEC) != 0) {
    std::perror("dvrcore-plugin-check");
    return 2;
  }
  // Flushing before fork keeps buffered output from being written by both processes.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("dvrcore-plugin-check: fork");
    return 2;
  }
  if (child == 0) {
    ::close(channel[0]);
    ::close(notes[0]);
    // The core's standard output and error go to console.log in the device folder, which the final
    // message points to.
    const int console = ::open((dir / "console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (console >= 0) {
      ::dup2(console, STDOUT_FILENO);
      ::dup2(console, STDERR_FILENO);
    }
    if (::chdir(dir.c_str()) != 0) ::_exit(2);
    // Only this process of the check is stopped by a signal aimed at the core.
    HostOptions host{dir.string(), files, channel[1], notes[1], options.seconds, options.searchRequest};
    ::_exit(runCoreHost(host));
  }
  ::close(channel[1]);
  ::close(notes[1]);
  // The crash report's path is the one layOut cleared, inside the device folder.
  Session session(child, channel[0], notes[0], report, dir / tl::core::kCrashFileName, files);
  session.run();
  ::close(channel[0]);
  ::close(notes[0]);

  report.print(files);
  const size_t faults = report.faultCount();
  // The folder is removed only when nothing was found and it was not given with -k.
  if (faults == 0) {
    std::printf("dvrcore-plugin-check: no fault found\n");
    if (options.keepDir.empty()) fs::remove_all(dir, ec);
    return 0;
  }
  std::printf("dvrcore-plugin-check: %zu fault(s); the device folder, with the core's log in console.log: %s\n",
              faults, dir.c_str());
  return 1;
}

}  // namespace
}  // namespace dvrcheck

int main(int argc, char** argv) {
  auto options = dvrcheck::parse(argc, argv);
  // Help is answered before the plug-in list or LogPI is looked at.
  if (options && options->help) {
    std::fputs(dvrcheck::kUsage, stdout);
    return 0;
  }
  if (!options) {
    std::fputs(dvrcheck::kUsage, stderr);
    return 2;
  }
  if (options->logPi.empty()) options->logPi = dvrcheck::findLogPi();
  const bool logPiChecked = std::any_of(options->plugins.begin(), options->plugins.end(),
                                        [](const auto& p) { return p.filename() == "LogPI.so"; });
  // LogPI may be missing only when it is itself among the plug-ins under check, since layOut then
  // copies it from there.
  if (options->logPi.empty() && !logPiChecked) {
    std::fputs("dvrcore-plugin-check: LogPI.so not found beside the tool; give it with -l\n", stderr);
    return 2;
  }
  return dvrcheck::check(*options);
}
