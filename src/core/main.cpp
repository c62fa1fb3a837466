// dvrcore: the core process. Started by the parent daemon with the number of an
// inherited sequenced-packet socket; exits 0 after a normal stop or help,
// 1 when its own executable cannot be found, 2 when start-up fails.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <iostream>

#include "core/command_line.h"
#include "core/crash_report.h"
#include "core/dvr_core.h"

namespace {

// A standard descriptor the parent left closed would be taken by the first
// descriptor the core opens (the I/O context's), and the log lines written
// into it: each closed one is opened onto /dev/null first.
void occupyClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

// A console whose reader has gone must cost lines, not the process: a write
// to it then fails with EPIPE. A handler rather than SIG_IGN, so that the
// programs the core and its plug-ins start get the default action back.
void onBrokenPipe(int) {}

void surviveBrokenPipes() {
  struct sigaction action {};
  action.sa_handler = onBrokenPipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tl::core;
  occupyClosedStandardDescriptors();
  surviveBrokenPipes();
  installCrashHandler();

  const CommandLine args = parseCommandLine(argc, argv);
  if (args.help) {
    std::cerr << "core version " << kProductVersion << std::endl;
    std::cerr << "Usage: " << (argc > 0 ? argv[0] : "dvrcore") << " <pipe>" << std::endl;
    return 0;
  }

  std::error_code ec;
  const auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) {
    std::cerr << "failed to find canonical path" << std::flush;
    return 1;
  }

  auto* dvrCore = new DvrCore(exe.string());
  setCore(dvrCore);
  if (!dvrCore->Init(args.pipeFd)) {
    std::cerr << "failed to initialize core" << std::endl;
    return 2;  // exits at once; the object is left to the process's end
  }
  dvrCore->Run();
  delete dvrCore;
  setCore(nullptr);
  return 0;
}
