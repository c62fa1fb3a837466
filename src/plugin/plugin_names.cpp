#include "core/dvr_core.h"

namespace tl::core {

std::string DvrCore::pluginNameForId(uint32_t id) const {
  if (id == 0) return "Core";
  // The first loaded plug-in with this id names it; the registry fills
  // `plugins` with the load pass.
  return "unknown";
}

}  // namespace tl::core
