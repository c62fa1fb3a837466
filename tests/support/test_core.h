// Test fixtures shared by the suites: a DvrCore published as the process's
// core for the length of a test, standard output captured into a string, and
// the real dvrcore binary run as a child process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/dvr_core.h"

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

// The dvrcore binary of this build (or a copy of it placed elsewhere), started
// as a child with its standard output and error in files.
class CoreProcess {
 public:
  explicit CoreProcess(const std::vector<std::string>& args, std::string binary = DVRCORE_BINARY);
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
  pid_t pid_ = -1;
  std::string dir_;
};

std::string readWholeFile(const std::string& path);
std::string makeTempDir();

}  // namespace tl::core::test
