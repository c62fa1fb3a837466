/*
 * Turns the arguments into a CommandLine, skipping options until "-h" sets help and ends the scan,
 * or the first other argument sets the pipe number.
 */
#include "core/command_line.h"

#include <cstdlib>

namespace tl::core {

CommandLine parseCommandLine(int argc, const char* const* argv) {
  CommandLine result;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] == '-') {
      // Only the second character is checked, so "-help" or "-hx" also ask for help.
      if (arg[1] == 'h') {
        result.help = true;
        return result;
      }
      continue;
    }
    // An empty argument also lands here and gives pipe 0.
    result.pipeFd = static_cast<int>(std::strtol(arg, nullptr, 10));
    break;
  }
  return result;
}

}  // namespace tl::core
