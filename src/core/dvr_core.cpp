#include "core/dvr_core.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/cache_line.h"
#include "core/io_runtime.h"
#include "core/privileges.h"
#include "crypto/machine_id.h"
#include "events/data_block.h"
#include "events/post_event.h"
#include "ipc/ipc_channel.h"
#include "log/log.h"
#include "plugin/plugin.h"

namespace tl::core {

namespace {
// Read on every post and delivery, written twice per process: on a cache line
// of its own, so that no counter the posters write makes every reader miss.
alignas(kCacheLine) std::atomic<DvrCore*> theCore{nullptr};

uint32_t postFromLog(void* owner, EventParms& event) { return static_cast<DvrCore*>(owner)->postEvent(event); }
}  // namespace

DvrCore* core() { return theCore.load(std::memory_order_acquire); }

void setCore(DvrCore* instance) {
  theCore.store(instance, std::memory_order_release);
  setProcessLogSink(instance != nullptr ? &instance->log_ : nullptr);
  setPluginPostsTaken(instance != nullptr);
  setBlockReleaseListener(instance != nullptr ? &instance->search_ : nullptr);
}

DvrCore::DvrCore(std::string exePath, PostEventFn pluginPost, PluginObserver* observer)
    : exePath_(std::move(exePath)),
      plugins_(log_, pluginPost != nullptr ? pluginPost : dvrCorePostEvent, observer),
      io_(std::make_unique<IoRuntime>()),
      channel_(std::make_unique<IpcChannel>(io_->io, *this)) {
  log_.setPoster(postFromLog, this);
}

DvrCore::~DvrCore() {
  // No search thread may outlive the state it posts into.
  search_.stop();
  search_.waitForSearchThreads();

  if (refBlockCount.load() != 0) {
    logMessage(0, "refblks: {:L}({:L})", refBlockCount.load(), refBlockBytes.load());
    for (uint32_t id = 0; id < refsHeld.size(); ++id) {
      const uint64_t held = refsHeld[id].load();
      if (held == 0) continue;
      const std::string tag = log_.tagOf(id);
      logMessage(0, "Plugin {:02x}:{} unloaded holding {:L} event reference(s).", id,
                 tag.empty() ? std::string("unknown") : tag, held);
    }
    // The lines above are below the default threshold; a plug-in that kept
    // blocks and never gave them back is a fault its author must see.
    for (uint32_t id = 0; id < refsHeld.size(); ++id) {
      const uint64_t held = refsHeld[id].load();
      if (held == 0) continue;
      const std::string tag = log_.tagOf(id);
      logMessage(50,
                 "plug-in {:02x}:{} was unloaded still holding {:L} kept event reference(s): it never posted "
                 "their decrefs",
                 id, tag.empty() ? std::string("unknown") : tag, held);
    }
  }

  // Records still queued (a core that never ran its dispatcher) give their
  // queue reference back, so their blocks are not lost.
  for (const auto& record : eventQueue_.takeAll()) releaseData(record.data, 0);

  channel_->shutDown();
  if (io_->housekeepingArmed) {
    io_->housekeepingTimer.cancel();
    io_->housekeepingArmed = false;
  }

  // Plug-ins go last, while the log call and its mutex are still alive for
  // what they report when their last reference is released.
  log_.clearTags();
  plugins_.releaseAll();

  // Every plug-in is gone; a post from a thread one left behind must not
  // reach the members destroyed from here on.
  if (core() == this) stopTakingPluginPosts();
}

boost::asio::io_context& DvrCore::io() { return io_->io; }

bool DvrCore::Init(int pipeFd) {
  // The identity comes first, while the script can still run with the
  // privileges the core was started with.
  machineId_ = getMachineId();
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
  search_.stop();
  stopRequested_.store(1, std::memory_order_release);
  if (io_->housekeepingArmed) {
    io_->housekeepingTimer.cancel();
    io_->housekeepingArmed = false;
  }
  eventQueue_.wakeForStop();
}

std::string DvrCore::pluginNameForId(uint32_t id) const {
  if (id == 0) return "Core";
  return plugins_.displayNameOf(id).value_or("unknown");
}

void DvrCore::loadLogPlugin() {
  plugins_.loadLogPlugin((std::filesystem::path(exePath_).parent_path() / "plugins").string(), machineId_);
}

void DvrCore::loadPlugins() { plugins_.loadAll(std::filesystem::path(exePath_).parent_path().string(), machineId_); }

void DvrCore::openPlugins() {
  plugins_.openAll();
  narrowCapabilitiesAfterOpen();
}

void DvrCore::closePlugins() { plugins_.closeAll(); }
void DvrCore::unloadPlugins() { plugins_.unloadAll(); }

}  // namespace tl::core
