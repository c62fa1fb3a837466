// PluginRegistry: the plug-ins the core hosts. The main thread builds the list
// in the load, open and close passes and publishes it as an immutable
// snapshot after each change; other threads take the snapshot and iterate it
// without a lock. The dispatcher, which runs on the main thread between the
// passes, reads the main thread's list directly.
#pragma once

#include <dvrcore/plugin_api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace tl::core {

class LogSink;
class Plugin;
class PluginObserver;
struct PluginStatus;
struct TestPeer;

// Plug-ins with this id load before all others and are closed and unloaded
// first, without a close line.
inline constexpr uint32_t kFirstLoadedPluginId = 6;
inline constexpr uint32_t kClosedFirstPluginId = 8;

class PluginRegistry {
 public:
  using List = std::vector<std::shared_ptr<Plugin>>;

  // Names each loaded plug-in's log lines in `log` and hands it `post` as the
  // post-event function, and `observer` (may be null) to watch its calls.
  // REQUIRES: log and observer outlive the registry.
  PluginRegistry(LogSink& log, PostEventFn post, PluginObserver* observer = nullptr);
  ~PluginRegistry();
  PluginRegistry(const PluginRegistry&) = delete;
  PluginRegistry& operator=(const PluginRegistry&) = delete;

  // Main thread. Loads "LogPI.so" from `pluginDir` and opens it, whatever
  // the outcome; it joins the list at the end of the open pass.
  void loadLogPlugin(const std::string& pluginDir, const std::string& machineId);
  // The passes, main thread, in this order around the dispatcher: the load
  // pass over the plug-ins found beside `exeDir` (then the lent worker
  // threads), the open pass (the log plug-in joins the list), the close pass
  // (id 8 dropped first, then by close-order key and name), the unload pass.
  void loadAll(const std::string& exeDir, const std::string& machineId);
  void openAll();
  void closeAll();
  void unloadAll();

  // Main thread (the passes and the dispatcher between them).
  const List& list() const { return plugins_; }
  // Also any thread: set by Init before other threads exist and let go only
  // by the core's destruction after they have ended.
  const std::shared_ptr<Plugin>& logPlugin() const { return logPlugin_; }
  // The status facts of the list and the failed loads, in list order.
  void collectStatus(std::vector<PluginStatus>& loaded, std::vector<PluginStatus>& failed) const;

  // Any thread: the list as last published. Never changes under the reader;
  // holding it keeps its plug-ins alive.
  std::shared_ptr<const List> snapshot() const EXCLUDES(snapshotMutex_);
  // Any thread: the display name of the first published plug-in with log id
  // `id`; nullopt when none has it.
  std::optional<std::string> displayNameOf(uint32_t id) const;
  // Constant from construction; null in the core process. Any thread.
  PluginObserver* observer() const { return observer_; }

  // The core's destruction: lets every plug-in go (the log plug-in last).
  void releaseAll();

 private:
  friend struct TestPeer;

  void publish() EXCLUDES(snapshotMutex_);

  LogSink& log_;
  const PostEventFn post_;
  PluginObserver* const observer_;
  // Main thread only (the passes, the dispatcher, the destructor).
  List plugins_;
  List failedPlugins_;
  std::shared_ptr<Plugin> logPlugin_;  // main thread writes; see logPlugin()
  mutable Mutex snapshotMutex_;
  std::shared_ptr<const List> snapshot_ GUARDED_BY(snapshotMutex_);
};

}  // namespace tl::core
