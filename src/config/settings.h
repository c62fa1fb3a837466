// The core's own settings: what "product.xml" and "core.xml" say about the
// product and memory throttling. Plain values, written by the configuration
// on the main thread before the I/O thread starts and read-only afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace tl::core {

inline constexpr const char* kProductVersion = "26.0.1.0";

struct CoreSettings {
  std::string productName = "TolinSight";
  std::string productVersion = kProductVersion;
  uint8_t memoryThrottlingEnabled = 1;
};

}  // namespace tl::core
