// The plug-in registry and its passes: load, open, close, unload. Main thread;
// other threads read the published snapshot of the list.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "core/dvr_core.h"
#include "log/log.h"
#include "plugin/discovery.h"
#include "plugin/plugin.h"

namespace tl::core {

namespace {

bool hasId(const Plugin& p, uint32_t id) { return p.address() != DVR_ADDRESS_CORE && p.logId() == id; }

std::string lowerStem(const std::string& fileName) {
  std::string stem = std::filesystem::path(fileName).stem().string();
  std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return std::tolower(c); });
  return stem;
}

}  // namespace

void DvrCore::publishPlugins() {
  auto snapshot = std::make_shared<const std::vector<std::shared_ptr<Plugin>>>(plugins);
  {
    std::lock_guard lock(pluginSnapshotMutex);
    pluginSnapshot.swap(snapshot);
  }
  // The old list is let go outside the lock: it may hold the last reference
  // to a plug-in, whose destruction calls into it.
}

std::shared_ptr<const std::vector<std::shared_ptr<Plugin>>> DvrCore::pluginList() const {
  std::lock_guard lock(pluginSnapshotMutex);
  return pluginSnapshot;
}

void DvrCore::loadLogPlugin() {
  const auto path = std::filesystem::path(exePath).parent_path() / "plugins" / "LogPI.so";
  logPlugin = Plugin::loadPlugin(path.string(), dvrCorePostEvent, machineId.c_str(),
                                 static_cast<uint32_t>(machineId.size()));
  logPlugin->open();
}

void DvrCore::loadPlugins() {
  for (const auto& path : findPlugins(std::filesystem::path(exePath).parent_path())) {
    auto plugin = Plugin::loadPlugin(path.string(), dvrCorePostEvent, machineId.c_str(),
                                     static_cast<uint32_t>(machineId.size()));
    if (plugin->library() == nullptr) {
      logMessage(75, "Failed to load plugin {}: {}", plugin->fileName(), plugin->errorText());
      failedPlugins.push_back(std::move(plugin));
      continue;
    }
    const auto clash = std::find_if(plugins.begin(), plugins.end(), [&](const auto& loaded) {
      return addressesMatch(loaded->address(), plugin->address());
    });
    if (clash != plugins.end()) {
      logMessage(50, "pluginId {:02x} already loaded from {} trying to load {}", plugin->logId(),
                 (*clash)->fileName(), plugin->fileName());
      continue;  // dropping the last reference unloads it
    }
    logMessage(25, "Loaded plugin {:02x}:{}", plugin->logId(), plugin->displayName());
    {
      std::lock_guard lock(logMutex);
      pluginNames[plugin->logId()] = lowerStem(plugin->fileName());
    }
    if (hasId(*plugin, 6))
      plugins.insert(plugins.begin(), std::move(plugin));
    else
      plugins.push_back(std::move(plugin));
    // Published as the list grows: a packet for a plug-in that has loaded
    // reaches it while later plug-ins still load.
    publishPlugins();
  }
  for (const auto& plugin : plugins) plugin->ProvideWorkerThreadIf();
}

void DvrCore::openPlugins() {
  for (const auto& plugin : plugins) {
    logMessage(25, "Opening {:02x}:{}", plugin->logId(), plugin->displayName());
    plugin->open();
  }
  if (logPlugin) plugins.push_back(logPlugin);
  publishPlugins();
  narrowCapabilitiesAfterOpen();
}

void DvrCore::closePlugins() {
  // Plug-ins with id 8 go first and quietly, closed and unloaded here before
  // any other is closed: a copy of the list another thread still holds (the
  // I/O thread inside a packet call) must not move them after the others.
  // The log plug-in stays with logPlugin until the core is destroyed.
  for (const auto& plugin : plugins) {
    if (!hasId(*plugin, 8) || plugin == logPlugin) continue;
    plugin->close();
    plugin->unload();
  }
  std::erase_if(plugins, [](const auto& p) { return hasId(*p, 8); });
  publishPlugins();
  std::stable_sort(plugins.begin(), plugins.end(), [](const auto& a, const auto& b) {
    if (a->desc().closeOrder != b->desc().closeOrder) return a->desc().closeOrder > b->desc().closeOrder;
    return strcasecmp(a->fileName().c_str(), b->fileName().c_str()) < 0;
  });
  publishPlugins();
  for (const auto& plugin : plugins) {
    logMessage(25, "Closing {:02x}:{}", plugin->logId(), plugin->displayName());
    plugin->close();
  }
}

void DvrCore::unloadPlugins() {
  for (const auto& plugin : plugins) {
    logMessage(25, "Unloading {:02x}:{}", plugin->logId(), plugin->displayName());
    plugin->unload();
  }
}

std::string DvrCore::pluginNameForId(uint32_t id) const {
  if (id == 0) return "Core";
  const auto list = pluginList();
  if (list) {
    for (const auto& plugin : *list)
      if (hasId(*plugin, id)) return plugin->displayName();
  }
  return "unknown";
}

}  // namespace tl::core
