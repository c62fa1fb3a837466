#include "config/status_document.h"
#include "core/dvr_core.h"

namespace tl::core {

void DvrCore::collectPluginStatus(std::vector<PluginStatus>& loaded, std::vector<PluginStatus>& failed) const {
  // One record per entry of `plugins` and of `failedPlugins`, in list order,
  // once the registry builds those lists; until then the core hosts none.
  loaded.clear();
  failed.clear();
}

}  // namespace tl::core
