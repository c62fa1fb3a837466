// The status document's inputs from outside the config folder: the file it
// is stored in, and what it says about each hosted plug-in.
#pragma once

#include <cstdint>
#include <string>

namespace tl::core {

// Where the status document is stored and the configuration read back from,
// relative to the working directory.
inline constexpr const char* kCoreFileName = "core.xml";

// One hosted plug-in as the status document lists it. The plug-in host fills
// one per loaded and per failed plug-in (PluginRegistry::collectStatus);
// the status writer reads nothing else about plug-ins. Plain values.
struct PluginStatus {
  uint64_t address = 0;     // the plug-in's own address word, from its description
  std::string fileName;     // last path component of the library
  int64_t loadTimeNs = 0;   // duration of "Load", monotonic ns
  int64_t openTimeNs = 0;   // duration of "Open", monotonic ns
  int32_t loadCode = 0;
  int32_t openCode = 0;
  std::string errorText;    // text of the last load or open failure
};

}  // namespace tl::core
