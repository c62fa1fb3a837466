// Shared set-up of the fuzz targets: a scratch working directory on a RAM
// file system where there is one, so the store's synchronous writes do not
// wear a disk at fuzzing rates.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace tl::core::fuzz {

// Makes a fresh directory the working directory for the rest of the process
// and returns its path; it is removed when the process exits normally (a run
// that ends on a finding leaves it for a look). Aborts if none can be made:
// nothing is fuzzed then.
inline std::string enterScratchDirectory() {
  static std::string scratch;
  const std::filesystem::path base =
      std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                : std::filesystem::temp_directory_path();
  std::string pattern = (base / "dvrcore-fuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) std::abort();
  scratch = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  });
  return pattern;
}

// A violated property is a finding: abort so libFuzzer keeps the input.
inline void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace tl::core::fuzz
