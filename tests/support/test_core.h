// Test fixtures shared by the suites: a DvrCore published as the process's
// core for the length of a test, standard output captured into a string, and
// the real dvrcore binary run as a child process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/dvr_core.h"
#include "support/test_peer.h"
#include "support/test_peer.h"

namespace tl::core::test {

// A core built on a temp directory and set as the process-wide core; the
// destructor destroys it and clears the pointer.
class ScopedCore {
 public:
  ScopedCore();
  ~ScopedCore();
  DvrCore& operator*() { return *core_; }
  DvrCore* operator->() { return core_.get(); }
  // Destroys the core now (to see what its destructor reports).
  void destroy();

 private:
  std::unique_ptr<DvrCore> core_;
};

// Redirects file descriptor 1 into a temp file until text() or destruction.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  // Restores standard output and returns everything written meanwhile.
  std::string text();

 private:
  int saved_ = -1;
  int file_ = -1;
};

// A descriptor the child inherits: `fd` of this process appears as `as` in the
// child. CoreProcess closes `fd` here once the child is started.
struct InheritedFd {
  int fd = -1;
  int as = -1;
};

// The daemon's end of a SOCK_SEQPACKET socketpair; the other end goes to the
// core through coreEnd(). Both ends are close-on-exec, so the core holds only
// its own.
class DaemonSocket {
 public:
  DaemonSocket();
  ~DaemonSocket();
  DaemonSocket(const DaemonSocket&) = delete;
  DaemonSocket& operator=(const DaemonSocket&) = delete;
  // Hands the core's end over, to appear as descriptor `as` in the child.
  InheritedFd coreEnd(int as = 3);
  // One message; false when the send failed.
  bool send(const std::string& bytes);
  // The next message, or nullopt at the end of the channel or after `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout);
  // Whole packets: messages joined until the length in the first header is
  // reached, as a plug-in's packet longer than one send arrives.
  std::optional<std::string> receivePacket(std::chrono::milliseconds timeout);
  void close();

 private:
  int fd_ = -1;
  int coreFd_ = -1;
};

// A daemon packet: the 16-byte header {16 + payload size, address, type, word}, then `payload`.
std::string ipcPacket(uint32_t address, uint32_t type, const std::string& payload, uint32_t word = 0);
// True when this build's programs run through an emulator (a cross build run
// under qemu-user). /proc then shows the emulator's process: its own handlers
// catch every signal from its start, and its own threads keep the identity
// they started with.
bool underEmulator();

// A fresh empty file that an emulated child logs its system calls to (any
// user may write it); "" when programs run natively.
std::string makeSyscallLog();

// The argv that runs `binary` here: the binary alone, or, for a program built
// for the emulated machine, the emulator followed by the binary; this
// machine's own programs run as they are. Under the emulator the guest's
// system calls go to `syscallLog`, from makeSyscallLog().
std::vector<std::string> commandFor(const std::string& binary, const std::string& syscallLog);

// True when process `pid`, started by commandFor with `syscallLog`, has
// handlers for SIGINT, SIGTERM and SIGQUIT. Natively its /proc status says so;
// under the emulator only the guest's registrations in the log do.
bool stopSignalsCaught(pid_t pid, const std::string& syscallLog);

// What the child's standard input and output are: files (input from
// /dev/null), a pipe whose reader has gone, /dev/full, or both closed.
enum class Console { files, brokenPipe, full, closed };

// Polls `done` until it holds or `timeout` passes; the result is whether it
// held. The limit only keeps a broken run from hanging the suite.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

// What a process that did not exit in time was doing: each thread's state,
// pending and blocked signals, where it sleeps and its kernel stack (and its
// user-space stacks where the machine has gdb), and the end of its standard
// output. Printed before the process is killed, so a rare hang in a CI run can
// be explained from the log alone.
std::string describeStuckProcess(pid_t pid, const std::string& stdoutPath);

// The dvrcore binary of this build, started as a child with its standard
// output and error in files (standard output as `console` says). `files` ({name, content}) are written into its
// working directory before it starts; `pipe`, when set, is inherited.
class CoreProcess {
 public:
  explicit CoreProcess(const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& files = {}, InheritedFd pipe = {});
  // Runs `binary` with `workDir` as its working directory (kept afterwards).
  CoreProcess(const std::vector<std::string>& args, const std::string& binary, const std::string& workDir,
              InheritedFd pipe = {}, Console console = Console::files);
  // The child's working directory.
  const std::string& dir() const { return dir_; }
  ~CoreProcess();
  pid_t pid() const { return pid_; }
  // True once the process catches SIGINT, SIGTERM and SIGQUIT.
  bool waitUntilSignalsCaught(std::chrono::milliseconds timeout);
  // Exit status, or -1 when it did not exit by itself within the timeout (it
  // is then killed), or 128 + signal when a signal ended it.
  int wait(std::chrono::milliseconds timeout);
  std::string out() const;
  std::string err() const;

 private:
  void start(const std::vector<std::string>& args, const std::string& binary, InheritedFd pipe,
             Console console = Console::files);
  pid_t pid_ = -1;
  std::string dir_;
  bool ownsDir_ = true;
  std::string syscallLog_ = makeSyscallLog();
};

// A temp directory laid out as on the device: a copy of dvrcore, "plugins/"
// and "protected-plugins/" beside it; it is also the working directory of the
// core run in it, where probe plug-ins read their settings and write
// "journal.txt". Removed at destruction.
class DeviceLayout {
 public:
  DeviceLayout();
  ~DeviceLayout();
  const std::string& dir() const { return dir_; }
  std::string binary() const { return dir_ + "/dvrcore"; }
  // Copies the test plug-in `variant` (e.g. "probe_full") to folder/fileName
  // and writes its settings to "<stem>.cfg" in the working directory.
  void addProbe(const std::string& folder, const std::string& fileName, const std::string& variant = "probe_full",
                const std::string& settings = "");
  // The journal lines of one plug-in stem ("" for every line), in order.
  std::vector<std::string> journal(const std::string& stem = "") const;

 private:
  std::string dir_;
};

// Makes a fresh temp directory the working directory until destruction, then
// returns to the previous one and removes it. The core reads and writes its
// configuration files relative to the working directory.
class ScopedWorkingDirectory {
 public:
  ScopedWorkingDirectory();
  ~ScopedWorkingDirectory();
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;
  const std::string& path() const { return dir_; }

 private:
  std::string previous_;
  std::string dir_;
};

std::string readWholeFile(const std::string& path);
// The "key: value" lines of a plug-in's summary file (empty when it is missing).
std::map<std::string, std::string> readSummary(const std::string& path);
void writeWholeFile(const std::string& path, const std::string& content);
std::string makeTempDir();

}  // namespace tl::core::test
