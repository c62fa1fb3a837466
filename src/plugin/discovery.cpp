/*
 * Lists plug-in libraries under a base folder and orders them for loading. The first folder wins a
 * duplicate file name, and the stable sort keeps discovery order among files with equal keys.
 */
#include "plugin/discovery.h"

#include <strings.h>

#include <algorithm>
#include <set>

namespace tl::core {

std::vector<std::filesystem::path> findPlugins(const std::filesystem::path& baseDir) {
  std::vector<std::filesystem::path> candidates;
  std::set<std::string> taken;
  for (const char* folder : {"protected-plugins", "plugins"}) {
    std::error_code ec;
    std::filesystem::directory_iterator it(baseDir / folder, ec), end;
    // An iteration error ends that folder's scan quietly; ec is fresh for each folder, so a
    // missing first folder does not stop the second.
    for (; !ec && it != end; it.increment(ec)) {
      const auto& path = it->path();
      const auto name = path.filename().string();
      if (path.extension() != ".so" || name == "LogPI.so") continue;
      std::error_code typeError;
      if (!std::filesystem::is_regular_file(path, typeError) || typeError) continue;  // dangling links too
      // Names compare case-sensitively here, so "A.so" and "a.so" both load.
      if (!taken.insert(name).second) continue;
      candidates.push_back(path);
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), pluginLoadOrderLess);
  return candidates;
}

bool pluginLoadOrderLess(const std::filesystem::path& a, const std::filesystem::path& b) {
  // The "kDVRpi" test looks at the whole path, folder names included, not just the file name.
  const bool aFirst = a.string().find("kDVRpi") != std::string::npos;
  const bool bFirst = b.string().find("kDVRpi") != std::string::npos;
  if (aFirst != bFirst) return aFirst;
  return strcasecmp(a.filename().c_str(), b.filename().c_str()) < 0;
}

}  // namespace tl::core
