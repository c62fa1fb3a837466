// Which files beside the executable are plug-ins, and the order they load in.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tl::core {

// Candidate plug-ins under baseDir: regular files (links followed) named *.so
// in "protected-plugins", then "plugins", not recursive; "LogPI.so" and a name
// already taken from the first folder are skipped; missing or unreadable
// folders contribute nothing. Sorted by pluginLoadOrderLess.
std::vector<std::filesystem::path> findPlugins(const std::filesystem::path& baseDir);

// Paths containing "kDVRpi" load first; otherwise file names compare
// case-insensitively. A strict weak order, so sorting is well-defined.
bool pluginLoadOrderLess(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tl::core
