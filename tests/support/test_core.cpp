/*
 * Provides the tests' process plumbing: temporary folders, whole-file reads and writes, an
 * in-process core whose folder goes away with it, and capture of this process's stdout through an
 * unlinked temporary file. CoreProcess runs a core binary as a child in its own folder, with
 * stdout and stderr sent to files there and one chosen descriptor passed down. Under
 * DVRCORE_EMULATOR, guest binaries run inside the emulator, which traces system calls into a log;
 * stopSignalsCaught reads that log in place of /proc. DaemonSocket supplies a seqpacket pair whose
 * core end a CoreProcess inherits, and DeviceLayout assembles a binary, plug-ins and their
 * settings in one folder.
 */
#include "support/test_core.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tl::core::test {

// mkdtemp rewrites the XXXXXX in place in the string's buffer, so the returned string is the
// created folder's path. Failure throws.
std::string makeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dvrcore-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// A missing or unreadable file gives an empty string rather than an error.
std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each line splits at its first ": ", so "a: b: c" gives key "a" and value "b: c". Lines without
// the separator are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> readSummary(const std::string& path) {
  std::map<std::string, std::string> values;
  std::istringstream text(readWholeFile(path));
  for (std::string line; std::getline(text, line);)
    if (const auto colon = line.find(": "); colon != std::string::npos)
      values[line.substr(0, colon)] = line.substr(colon + 2);
  return values;
}

// A file that cannot be opened is left unwritten, with no error.
void writeWholeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool underEmulator() {
#ifdef DVRCORE_EMULATOR
  return true;
#else
  return false;
#endif
}

// Outside the emulator this returns an empty path, which commandFor ignores and the CoreProcess
// destructor does not remove. The file is created here only so its path exists.
std::string makeSyscallLog() {
  if (!underEmulator()) return {};
  std::string pattern = (std::filesystem::temp_directory_path() / "dvrcore-syscalls-XXXXXX").string();
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  fchmod(fd, 0666);  // the core may run as another user
  close(fd);
  return pattern;
}

#ifdef DVRCORE_EMULATOR
// True when `binary` is an ELF program for the machine this build is for.
// Anything else (this machine's own ffprobe, a test source built natively,
// a script) the kernel runs itself, even from inside the emulator.
bool builtForGuest(const std::string& binary) {
#if defined(__aarch64__)
  constexpr uint16_t guest = EM_AARCH64;
#elif defined(__arm__)
  constexpr uint16_t guest = EM_ARM;
#elif defined(__riscv)
  constexpr uint16_t guest = EM_RISCV;
#else
#error "the machine this build is for has no ELF machine number here"
#endif
  // Reading EI_NIDENT + 4 bytes covers e_ident, e_type and e_machine. A shorter file fails the
  // read and counts as not built for the guest.
  Elf64_Ehdr header{};  // e_machine sits at the same offset in 32-bit headers
  std::ifstream in(binary, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(&header), EI_NIDENT + 4)) return false;
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
         header.e_machine == guest;
}
#endif

// Under the emulator, a guest binary becomes the emulator's words, then "-strace -D <log>", then
// the binary. For example, "emu -L /sys" gives the argv emu, -L, /sys, -strace, -D, log, binary.
// Anything else is run directly.
std::vector<std::string> commandFor(const std::string& binary, const std::string& syscallLog) {
  std::vector<std::string> argv;
#ifdef DVRCORE_EMULATOR
  // Without binfmt_misc the kernel cannot exec a foreign binary, so the
  // emulator is named; the build passes it as one space-separated string.
  if (builtForGuest(binary)) {
    std::istringstream words(DVRCORE_EMULATOR);
    for (std::string word; words >> word;) argv.push_back(word);
    argv.insert(argv.end(), {"-strace", "-D", syscallLog});
  }
#else
  (void)syscallLog;
#endif
  argv.push_back(binary);
  return argv;
}

// True only once all three of SIGINT, SIGTERM and SIGQUIT have an action installed by that
// process.
bool stopSignalsCaught(pid_t pid, const std::string& syscallLog) {
  if (underEmulator()) {
    // A line is "<pid> rt_sigaction(SIGINT,0x...,NULL) = 0": setting an action
    // passes it as a pointer (queries pass NULL), and the result is written
    // once the call is done. Children of the guest log to the same file.
    const std::string prefix = std::to_string(pid) + " rt_sigaction(";
    bool caught[3] = {};
    const char* names[] = {"SIGINT,0x", "SIGTERM,0x", "SIGQUIT,0x"};
    std::istringstream log(readWholeFile(syscallLog));
    for (std::string line; std::getline(log, line);) {
      // rfind(prefix, 0) tests for a starting prefix. A line without ") = 0" is a call not yet
      // finished, or one that failed, and does not count.
      if (line.rfind(prefix, 0) != 0 || line.find(") = 0") == std::string::npos) continue;
      for (int i = 0; i < 3; ++i) caught[i] = caught[i] || line.compare(prefix.size(), strlen(names[i]), names[i]) == 0;
    }
    return caught[0] && caught[1] && caught[2];
  }
  // SigCgt is a hex mask in which signal n is bit n-1: SIGINT (2) gives 0x2, SIGQUIT (3) gives 0x4
  // and SIGTERM (15) gives 0x4000, so wanted is 0x4006. A process that has exited has no status
  // file, which gives false.
  const unsigned long wanted = (1ul << (SIGINT - 1)) | (1ul << (SIGTERM - 1)) | (1ul << (SIGQUIT - 1));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoul(line.substr(7), nullptr, 16) & wanted) == wanted;
  }
  return false;
}

// The destructor returns to the previous folder before removing the temporary one, ignoring errors
// so that it never throws.
ScopedWorkingDirectory::ScopedWorkingDirectory()
    : previous_(std::filesystem::current_path().string()), dir_(makeTempDir()) {
  std::filesystem::current_path(dir_);
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
  std::filesystem::remove_all(dir_, ignored);
}

ScopedCore::ScopedCore() : core_(std::make_unique<DvrCore>(makeTempDir() + "/dvrcore")) { setCore(core_.get()); }

ScopedCore::~ScopedCore() { destroy(); }

// Does nothing once core_ is empty, so an explicit destroy followed by the destructor is harmless.
// The folder is read from the core before the core is released.
void ScopedCore::destroy() {
  if (!core_) return;
  const auto dir = std::filesystem::path(core_->exePath()).parent_path();
  core_.reset();
  setCore(nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// Flushing first keeps earlier buffered output on the real stdout. The file is unlinked at once,
// so it disappears when closed while file_ can still read it.
StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  char name[] = "/tmp/dvrcore-stdout-XXXXXX";
  file_ = mkstemp(name);
  unlink(name);
  saved_ = dup(STDOUT_FILENO);
  dup2(file_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() { text(); }

// Restores stdout only once; later calls, including the destructor's, return empty text. The read
// starts again from offset 0 because the captured writes left the position at the end of the file.
std::string StdoutCapture::text() {
  if (saved_ < 0) return {};
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  saved_ = -1;
  std::string result;
  char buffer[4096];
  lseek(file_, 0, SEEK_SET);
  for (ssize_t n; (n = read(file_, buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<size_t>(n));
  close(file_);
  file_ = -1;
  return result;
}

// The given files are written into the new folder before start, so the child finds them in its
// working folder.
CoreProcess::CoreProcess(const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& files, InheritedFd pipe)
    : dir_(makeTempDir()) {
  for (const auto& [name, content] : files) writeWholeFile(dir_ + "/" + name, content);
  start(args, DVRCORE_BINARY, pipe);
}

// With ownsDir_ false, the destructor leaves the caller's folder in place.
CoreProcess::CoreProcess(const std::vector<std::string>& args, const std::string& binary, const std::string& workDir,
                         InheritedFd pipe, Console console)
    : dir_(workDir), ownsDir_(false) {
  start(args, binary, pipe, console);
}

void CoreProcess::start(const std::vector<std::string>& args, const std::string& binary, InheritedFd pipe,
                        Console console) {
  std::vector<std::string> argv = commandFor(binary, syscallLog_);
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string outPath = dir_ + "/stdout", errPath = dir_ + "/stderr";
  // Emptied before the fork: a process started again in the same folder must
  // never be read as printing what the previous one printed.
  for (const std::string& path : {outPath, errPath}) {
    std::error_code none;  // no previous run: nothing to empty
    std::filesystem::resize_file(path, 0, none);
  }
  // In the child, the console modes replace stdout after it was pointed at the file. A pipe with
  // its read end closed makes writes fail with a broken pipe, /dev/full makes them fail with no
  // space, and "closed" leaves stdin and stdout unopened.
  pid_ = fork();
  if (pid_ == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (console == Console::brokenPipe) {
      int ends[2];
      if (::pipe(ends) != 0) _exit(126);
      close(ends[0]);
      dup2(ends[1], STDOUT_FILENO);
    } else if (console == Console::full) {
      dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
    } else if (console == Console::closed) {
      close(STDIN_FILENO);
      close(STDOUT_FILENO);
    }
    // Setup failures exit with 126 and a failed execv with 127, so wait() can tell them apart from
    // the core's own exit codes.
    if (chdir(dir_.c_str()) != 0) _exit(126);
    // dup2 clears close-on-exec on the copy; a descriptor already in place needs it cleared by hand.
    if (pipe.fd >= 0 && (pipe.fd == pipe.as ? fcntl(pipe.as, F_SETFD, 0) : dup2(pipe.fd, pipe.as)) < 0) _exit(126);
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  // The parent drops its copy of the handed-over descriptor after the fork, leaving it open only
  // in the child.
  if (pipe.fd >= 0) close(pipe.fd);
}

// SOCK_SEQPACKET keeps message boundaries, so each recv returns one message. Close-on-exec keeps
// both ends out of children until start passes the chosen one down.
DaemonSocket::DaemonSocket() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair failed");
  fd_ = pair[0];
  coreFd_ = pair[1];
}

DaemonSocket::~DaemonSocket() {
  close();
  if (coreFd_ >= 0) ::close(coreFd_);
}

// Sets coreFd_ to -1 so the destructor will not close the end; CoreProcess::start closes it after
// the fork.
InheritedFd DaemonSocket::coreEnd(int as) {
  const InheritedFd end{coreFd_, as};
  coreFd_ = -1;
  return end;
}

// True only if the whole message went out. MSG_NOSIGNAL turns a closed peer into an error instead
// of SIGPIPE.
bool DaemonSocket::send(const std::string& bytes) {
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Gives nullopt on timeout, on a closed socket, at end of stream or on a receive error.
std::optional<std::string> DaemonSocket::receive(std::chrono::milliseconds timeout) {
  pollfd ready{fd_, POLLIN, 0};
  if (fd_ < 0 || poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  std::string message(1 << 17, '\0');
  const ssize_t n = recv(fd_, message.data(), message.size(), 0);
  if (n <= 0) return std::nullopt;
  message.resize(static_cast<size_t>(n));
  return message;
}

// The first four bytes, in native order, give the packet's total length, and further messages are
// appended until that length is reached. For example, a length of 300000 takes three receives of
// up to 131072 bytes each. A message under four bytes is returned as is, and any missing piece
// turns the whole result into nullopt.
std::optional<std::string> DaemonSocket::receivePacket(std::chrono::milliseconds timeout) {
  auto packet = receive(timeout);
  if (!packet || packet->size() < 4) return packet;
  uint32_t length = 0;
  std::memcpy(&length, packet->data(), sizeof length);
  while (packet->size() < length) {
    const auto more = receive(timeout);
    if (!more) return std::nullopt;
    *packet += *more;
  }
  return packet;
}

void DaemonSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The header is four native-order words: the total length including the header, then address, type
// and word. An 8-byte payload gives a length of 24.
std::string ipcPacket(uint32_t address, uint32_t type, const std::string& payload, uint32_t word) {
  const uint32_t header[4] = {static_cast<uint32_t>(16 + payload.size()), address, type, word};
  return std::string(reinterpret_cast<const char*>(header), sizeof header) + payload;
}

// wait() sets pid_ to -1, so a child it already reaped is not killed again here.
CoreProcess::~CoreProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  if (ownsDir_) std::filesystem::remove_all(dir_, ignored);
  if (!syscallLog_.empty()) std::filesystem::remove(syscallLog_, ignored);
}

// Tests done before the deadline on every round, so a condition that becomes true at the last poll
// still counts. Polls every 5 ms.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// For each thread, reports its name, wait channel, state and signal masks, and kernel stack from
// /proc; files that cannot be read add nothing. It then adds gdb's user stacks when gdb is
// present, followed by the last 4000 characters of stdout.
std::string describeStuckProcess(pid_t pid, const std::string& stdoutPath) {
  std::ostringstream out;
  out << "process " << pid << " did not exit in time\n";
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(taskDir, ec)) {
    const std::string dir = task.path().string();
    std::string comm = readWholeFile(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    out << "thread " << task.path().filename().string() << " (" << comm << ") wchan " << readWholeFile(dir + "/wchan")
        << "\n";
    std::istringstream status(readWholeFile(dir + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.rfind("State:", 0) == 0 || line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0 ||
          line.rfind("SigBlk:", 0) == 0)
        out << "  " << line << "\n";
    out << readWholeFile(dir + "/stack");
  }
  // User-space stacks too, where the machine has a debugger.
  if (access("/usr/bin/gdb", X_OK) == 0) {
    const std::string command = "/usr/bin/gdb -p " + std::to_string(pid) + " -batch -nx -ex 'thread apply all bt' 2>&1";
    if (FILE* gdb = popen(command.c_str(), "r")) {
      char chunk[4096];
      for (size_t n; (n = fread(chunk, 1, sizeof chunk, gdb)) > 0;) out.write(chunk, static_cast<std::streamsize>(n));
      pclose(gdb);
    }
  }
  const std::string text = readWholeFile(stdoutPath);
  out << "last output:\n" << text.substr(text.size() > 4000 ? text.size() - 4000 : 0) << "\n";
  return out.str();
}

bool CoreProcess::waitUntilSignalsCaught(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stopSignalsCaught(pid_, syscallLog_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Returns the exit code, or 128 plus the signal number, so SIGKILL gives 137. On timeout it prints
// the diagnosis, kills and reaps the child, and returns -1.
int CoreProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::cerr << describeStuckProcess(pid_, dir_ + "/stdout");
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// The filesystem calls throw on failure, including when the binary is already there.
DeviceLayout::DeviceLayout() : dir_(makeTempDir()) {
  namespace fs = std::filesystem;
  fs::copy_file(DVRCORE_BINARY, binary());
  fs::create_directory(dir_ + "/plugins");
  fs::create_directory(dir_ + "/protected-plugins");
}

DeviceLayout::~DeviceLayout() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// The settings go to "<stem>.cfg" at the top of the layout, where stem is fileName up to ".so".
// For example, "timeline_answerer.so" gets "timeline_answerer.cfg". A name without ".so" uses the
// whole name as the stem.
void DeviceLayout::addProbe(const std::string& folder, const std::string& fileName, const std::string& variant,
                            const std::string& settings) {
  namespace fs = std::filesystem;
  fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/" + variant + ".so", dir_ + "/" + folder + "/" + fileName,
                fs::copy_options::overwrite_existing);
  const auto stem = fileName.substr(0, fileName.find(".so"));
  writeWholeFile(dir_ + "/" + stem + ".cfg", settings);
}

// Keeps the lines that start with the stem and a space, such as each "timeline_answerer Request
// ..." line. An empty stem keeps every line, and a missing journal gives none.
std::vector<std::string> DeviceLayout::journal(const std::string& stem) const {
  std::vector<std::string> lines;
  std::istringstream text(readWholeFile(dir_ + "/journal.txt"));
  for (std::string line; std::getline(text, line);)
    if (stem.empty() || line.rfind(stem + " ", 0) == 0) lines.push_back(line);
  return lines;
}

// Reads the files as they are now, so output the child has not yet written is absent.
std::string CoreProcess::out() const { return readWholeFile(dir_ + "/stdout"); }
std::string CoreProcess::err() const { return readWholeFile(dir_ + "/stderr"); }

}  // namespace tl::core::test
