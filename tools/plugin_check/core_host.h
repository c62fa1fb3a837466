// The checked core: the core itself (DvrCore, Init, Run) in a child process,
// with an observer on the calls into plug-ins and on the posts they make, and
// a driver thread that posts the traffic the plug-ins under check ask for.
#pragma once

#include <string>
#include <vector>

namespace dvrcheck {

struct HostOptions {
  std::string deviceDir;            // the scratch device folder, also the working directory
  std::vector<std::string> targets;  // file names (in plugins/) of the plug-ins under check
  int pipeFd = -1;                  // the core's end of the daemon channel
  int notesFd = -1;                 // where the notes go (check_notes.h)
  int seconds = 3;                  // how long the traffic runs
  std::string searchRequest;        // the search request's data
};

// Runs the core on the device folder and returns the process's exit status.
// REQUIRES: a process of its own with no other thread (a fresh fork).
int runCoreHost(const HostOptions& options);

}  // namespace dvrcheck
