/*
 * Copies each plug-in's address, file name, times, codes and error text into a PluginStatus, for
 * the loaded list and for the failed loads.
 */
#include "config/status_document.h"
#include "core/dvr_core.h"
#include "plugin/plugin.h"

namespace tl::core {

namespace {
PluginStatus statusOf(const Plugin& plugin) {
  return {plugin.address(),   plugin.fileName(), plugin.loadTimeNs(), plugin.openTimeNs(),
          plugin.loadCode(),  plugin.openCode(), plugin.errorText()};
}
}  // namespace

// Both vectors are cleared first, so a caller may reuse them; rows follow list order.
void DvrCore::collectPluginStatus(std::vector<PluginStatus>& loaded, std::vector<PluginStatus>& failed) const {
  loaded.clear();
  failed.clear();
  for (const auto& plugin : plugins) loaded.push_back(statusOf(*plugin));
  for (const auto& plugin : failedPlugins) failed.push_back(statusOf(*plugin));
}

}  // namespace tl::core
