// The command line: options first ("-h" asks for the usage text), then the
// number of the inherited pipe descriptor.
#pragma once

namespace tl::core {

struct CommandLine {
  bool help = false;
  int pipeFd = -1;  // -1: no IPC channel
};

// Scans the arguments after argv[0]. An argument starting with '-' is an
// option (only 'h' means anything); the first other argument is the pipe
// number (its leading decimal digits, 0 without any) and ends the scan.
CommandLine parseCommandLine(int argc, const char* const* argv);

}  // namespace tl::core
