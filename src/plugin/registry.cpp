// The plug-in registry and its passes: load, open, close, unload. Main thread;
// other threads read the published snapshot of the list.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "config/status_document.h"
#include "log/log.h"
#include "log/log_sink.h"
#include "plugin/discovery.h"
#include "plugin/plugin.h"
#include "plugin/registry.h"

namespace tl::core {

namespace {

bool hasId(const Plugin& p, uint32_t id) { return p.address() != DVR_ADDRESS_CORE && p.logId() == id; }

std::string lowerStem(const std::string& fileName) {
  std::string stem = std::filesystem::path(fileName).stem().string();
  std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return std::tolower(c); });
  return stem;
}

PluginStatus statusOf(const Plugin& plugin) {
  return {plugin.address(),  plugin.fileName(), plugin.loadTimeNs(), plugin.openTimeNs(),
          plugin.loadCode(), plugin.openCode(), plugin.errorText()};
}

}  // namespace

PluginRegistry::PluginRegistry(LogSink& log, PostEventFn post, PluginObserver* observer)
    : log_(log), post_(post), observer_(observer) {}

PluginRegistry::~PluginRegistry() = default;

void PluginRegistry::publish() {
  auto snapshot = std::make_shared<const List>(plugins_);
  {
    MutexLock lock(snapshotMutex_);
    snapshot_.swap(snapshot);
  }
  // The old list is let go outside the lock: it may hold the last reference
  // to a plug-in, whose destruction calls into it.
}

std::shared_ptr<const PluginRegistry::List> PluginRegistry::snapshot() const {
  MutexLock lock(snapshotMutex_);
  return snapshot_;
}

void PluginRegistry::loadLogPlugin(const std::string& pluginDir, const std::string& machineId) {
  const auto path = std::filesystem::path(pluginDir) / "LogPI.so";
  logPlugin_ = Plugin::loadPlugin(path.string(), post_, machineId.c_str(), static_cast<uint32_t>(machineId.size()),
                                  observer_);
  logPlugin_->open();
}

void PluginRegistry::loadAll(const std::string& exeDir, const std::string& machineId) {
  for (const auto& path : findPlugins(exeDir)) {
    auto plugin =
        Plugin::loadPlugin(path.string(), post_, machineId.c_str(), static_cast<uint32_t>(machineId.size()), observer_);
    if (plugin->library() == nullptr) {
      logMessage(75, "Failed to load plugin {}: {}", plugin->fileName(), plugin->errorText());
      failedPlugins_.push_back(std::move(plugin));
      continue;
    }
    const auto clash = std::find_if(plugins_.begin(), plugins_.end(), [&](const auto& loaded) {
      return addressesMatch(loaded->address(), plugin->address());
    });
    if (clash != plugins_.end()) {
      logMessage(50, "pluginId {:02x} already loaded from {} trying to load {}", plugin->logId(),
                 (*clash)->fileName(), plugin->fileName());
      continue;  // dropping the last reference unloads it
    }
    logMessage(25, "Loaded plugin {:02x}:{}", plugin->logId(), plugin->displayName());
    log_.setTag(plugin->logId(), lowerStem(plugin->fileName()));
    if (hasId(*plugin, kFirstLoadedPluginId))
      plugins_.insert(plugins_.begin(), std::move(plugin));
    else
      plugins_.push_back(std::move(plugin));
    // Published as the list grows: a packet for a plug-in that has loaded
    // reaches it while later plug-ins still load.
    publish();
  }
  for (const auto& plugin : plugins_) plugin->ProvideWorkerThreadIf();
}

void PluginRegistry::openAll() {
  for (const auto& plugin : plugins_) {
    logMessage(25, "Opening {:02x}:{}", plugin->logId(), plugin->displayName());
    plugin->open();
  }
  if (logPlugin_) plugins_.push_back(logPlugin_);
  publish();
}

void PluginRegistry::closeAll() {
  // Plug-ins with id 8 go first and quietly, closed and unloaded here before
  // any other is closed: a copy of the list another thread still holds (the
  // I/O thread inside a packet call) must not move them after the others.
  // The log plug-in stays with logPlugin_ until the core is destroyed.
  for (const auto& plugin : plugins_) {
    if (!hasId(*plugin, kClosedFirstPluginId) || plugin == logPlugin_) continue;
    plugin->close();
    plugin->unload();
  }
  std::erase_if(plugins_, [](const auto& p) { return hasId(*p, kClosedFirstPluginId); });
  std::stable_sort(plugins_.begin(), plugins_.end(), [](const auto& a, const auto& b) {
    if (a->desc().closeOrder != b->desc().closeOrder) return a->desc().closeOrder > b->desc().closeOrder;
    return strcasecmp(a->fileName().c_str(), b->fileName().c_str()) < 0;
  });
  publish();
  for (const auto& plugin : plugins_) {
    logMessage(25, "Closing {:02x}:{}", plugin->logId(), plugin->displayName());
    plugin->close();
  }
}

void PluginRegistry::unloadAll() {
  for (const auto& plugin : plugins_) {
    logMessage(25, "Unloading {:02x}:{}", plugin->logId(), plugin->displayName());
    plugin->unload();
  }
}

std::optional<std::string> PluginRegistry::displayNameOf(uint32_t id) const {
  const auto list = snapshot();
  if (list) {
    for (const auto& plugin : *list)
      if (hasId(*plugin, id)) return plugin->displayName();
  }
  return std::nullopt;
}

void PluginRegistry::collectStatus(std::vector<PluginStatus>& loaded, std::vector<PluginStatus>& failed) const {
  loaded.clear();
  failed.clear();
  for (const auto& plugin : plugins_) loaded.push_back(statusOf(*plugin));
  for (const auto& plugin : failedPlugins_) failed.push_back(statusOf(*plugin));
}

void PluginRegistry::releaseAll() {
  plugins_.clear();
  publish();
  failedPlugins_.clear();
  logPlugin_.reset();
}

}  // namespace tl::core
