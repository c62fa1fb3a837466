#include "crypto/machine_id.h"

#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#ifndef DVRCORE_FALLBACK_MACHINE_ID
#error "DVRCORE_FALLBACK_MACHINE_ID (64 lowercase hexadecimal digits) is set by the build"
#endif

namespace tl::core {

namespace {

constexpr bool isLowerHex64(std::string_view digits) {
  if (digits.size() != 64) return false;
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
static_assert(isLowerHex64(DVRCORE_FALLBACK_MACHINE_ID), "the fallback identity is 64 lowercase hex digits");

// The fallback identity is the digits followed by one line feed, as a script
// printing them with echo would give.
constexpr char kFallbackMachineId[] = DVRCORE_FALLBACK_MACHINE_ID "\n";


void wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

struct PipeCloser {
  void operator()(FILE* pipe) const { pclose(pipe); }
};

}  // namespace

const std::string_view kFallbackMachineIdDigits = DVRCORE_FALLBACK_MACHINE_ID;

std::string getCommandOutput(const std::string& command, size_t maxBytes) {
  // popen's "e": the read end does not leak into other children of the core.
  std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "re"));
  if (!pipe) return {};
  const int fd = fileno(pipe.get());
  std::string output;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      wipe(output);
      break;
    }
    if (static_cast<size_t>(n) > maxBytes - output.size()) {
      // Closing the pipe ends a writer that goes on with SIGPIPE, so pclose
      // does not wait on a command that never stops printing.
      wipe(output);
      break;
    }
    output.append(chunk, static_cast<size_t>(n));
  }
  explicit_bzero(chunk, sizeof chunk);
  return output;
}

std::string getMachineId() {
  // The script's errors only lead to the next step; they are not reported.
  for (const char* command : {"sudo -n ./scripts/get_id.sh 2>/dev/null", "./scripts/get_id.sh 2>/dev/null"}) {
    std::string id = getCommandOutput(command, kMaxMachineIdBytes);
    if (!id.empty()) return id;
  }
  return kFallbackMachineId;
}

bool usesFallbackMachineId(std::string_view id) { return id.find(kFallbackMachineIdDigits) != std::string_view::npos; }

}  // namespace tl::core
