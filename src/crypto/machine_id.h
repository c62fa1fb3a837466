// The machine identity: what the identity script beside the executable prints,
// or a built-in fallback. Protection keys are derived from it, so it is never
// logged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tl::core {

// The fallback identity's 64 lowercase hexadecimal digits, set at build time
// (CMake cache variable DVRCORE_FALLBACK_MACHINE_ID) so a device maker can
// choose its own. The identity itself is these digits and one line feed.
extern const std::string_view kFallbackMachineIdDigits;

// Longest identity accepted from the script; anything longer is not an identity.
inline constexpr size_t kMaxMachineIdBytes = 4096;

// The complete standard output of `command`, run by the shell through popen
// (close-on-exec), read in chunks of 4096 bytes until end of file with
// interrupted reads repeated. Empty when the command cannot be started, a read
// fails, or the output exceeds maxBytes (the reader then stops and closes the
// pipe). The exit status is not looked at. Output is kept as printed, zero
// bytes and trailing line feeds included. Blocks until the command closes its
// output. REQUIRES: `command` is built by the core, never from outside input.
std::string getCommandOutput(const std::string& command, size_t maxBytes = size_t{1} << 20);

// The identity, first that is not empty of: the output of
// "sudo -n ./scripts/get_id.sh", the output of "./scripts/get_id.sh" (both in
// the working directory, where the device keeps its script; their standard
// error is discarded), then the fallback identity. Never empty, at most
// kMaxMachineIdBytes bytes. Runs the script with the process's current
// privileges: call it before they are narrowed.
std::string getMachineId();

// Whether `id` contains the fallback identity's digits.
bool usesFallbackMachineId(std::string_view id);

}  // namespace tl::core
