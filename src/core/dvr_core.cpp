#include "core/dvr_core.h"

#include <sys/stat.h>

#include "core/privileges.h"
#include "crypto/machine_id.h"
#include "events/data_block.h"
#include "plugin/plugin.h"
#include "log/log.h"

namespace tl::core {

namespace {
// Read on every post and delivery, written twice per process: on a cache line
// of their own, so that no counter the posters write makes every reader miss.
alignas(kCacheLine) std::atomic<DvrCore*> theCore{nullptr};
// Plug-ins' posts in flight, and whether the published core takes them. Both
// sequentially consistent: a post counts itself before it looks at the flag,
// the destructor clears the flag before it looks at the count, so one of the
// two always sees the other.
std::atomic<bool> pluginPostsTaken{false};
alignas(kCacheLine) std::atomic<uint32_t> pluginPostsInFlight{0};
}  // namespace

DvrCore* core() { return theCore.load(std::memory_order_acquire); }
void setCore(DvrCore* instance) {
  theCore.store(instance, std::memory_order_release);
  pluginPostsTaken.store(instance != nullptr);
}

PluginPostScope::PluginPostScope() {
  pluginPostsInFlight.fetch_add(1);
  if (pluginPostsTaken.load()) core_ = tl::core::core();
}

PluginPostScope::~PluginPostScope() {
  // Only a destructor that closed the gate waits: while posts are taken the
  // last one out has no one to wake.
  if (pluginPostsInFlight.fetch_sub(1) == 1 && !pluginPostsTaken.load()) pluginPostsInFlight.notify_all();
}

DvrCore::DvrCore(std::string exePath) : housekeepingTimer(io), ipcSocket(io), exePath(std::move(exePath)) {
  for (auto& level : logLevels) level.store(-1, std::memory_order_relaxed);
  pluginNames.emplace(0, "core");
}

DvrCore::~DvrCore() {
  // No search thread may outlive the state it posts into.
  search.stop();
  search.waitForSearchThreads();
  ipcSendQueue.clear();

  if (refBlockCount.load() != 0) {
    logMessage(0, "refblks: {:L}({:L})", refBlockCount.load(), refBlockBytes.load());
    for (uint32_t id = 0; id < refsHeld.size(); ++id) {
      const uint64_t held = refsHeld[id].load();
      if (held == 0) continue;
      const auto name = pluginNames.find(id);
      logMessage(0, "Plugin {:02x}:{} unloaded holding {:L} event reference(s).", id,
                 name != pluginNames.end() ? name->second : std::string("unknown"), held);
    }
  }

  // Records still queued (a core that never ran its dispatcher) give their
  // queue reference back, so their blocks are not lost.
  {
    std::lock_guard lock(eventQueue.mutex);
    for (const auto& record : eventQueue.records) releaseData(record.data, 0);
    eventQueue.records.clear();
  }

  boost::system::error_code ignored;
  ipcChannelOpen.store(false, std::memory_order_release);
  if (ipcSocket.is_open()) ipcSocket.close(ignored);
  if (housekeepingArmed) {
    housekeepingTimer.cancel();
    housekeepingArmed = false;
  }

  // Plug-ins go last, while the log call and its mutex are still alive for
  // what they report when their last reference is released.
  {
    std::lock_guard lock(logMutex);
    pluginNames.clear();
  }
  plugins.clear();
  publishPlugins();
  failedPlugins.clear();
  logPlugin.reset();

  // Every plug-in is gone; a post from a thread one left behind must not
  // reach the members destroyed from here on.
  if (core() == this) {
    pluginPostsTaken.store(false);
    for (uint32_t n; (n = pluginPostsInFlight.load()) != 0;) pluginPostsInFlight.wait(n);
  }
}

bool DvrCore::Init(int pipeFd) {
  // The identity comes first, while the script can still run with the
  // privileges the core was started with.
  machineId = getMachineId();
  umask(077);
  // The process takes its parent's user and groups and narrows its
  // capabilities; a failed user or group change stops the start.
  if (!dropPrivileges()) return false;
  // Then the IPC socket adopts the inherited descriptor; reading starts in Run.
  if (pipeFd != -1 && !adoptIpcSocket(pipeFd)) return false;

  // Loaded before everything else, so the other plug-ins' load messages reach it.
  loadLogPlugin();
  return true;
}

void DvrCore::RequestStop() {
  // A search paced behind a requester that will never release its block must
  // not hold up the shutdown. Stopped before the flag is set, so no close pass
  // can release a block that lets a paced result in first.
  search.stop();
  stopRequested.store(1, std::memory_order_release);
  if (housekeepingArmed) {
    housekeepingTimer.cancel();
    housekeepingArmed = false;
  }
  // Taking the mutex orders the flag before a dispatcher that is about to wait.
  { std::lock_guard lock(eventQueue.mutex); }
  eventQueue.wake.notify_one();
}

}  // namespace tl::core
