// PluginObserver: what a contract checker watches of the calls into plug-ins.
// A DvrCore is given one at construction (the core process has none); the
// registry hands it to each Plugin. Each hook costs a test of a null pointer
// and sits on a path that runs once per plug-in, per search call, per refused
// post or per timed delivery (one that already reads the clock twice: live
// log events, and every delivery while the core logs at level 0).
// `dvrcore-plugin-check` passes one to tell a plug-in's author what the
// plug-in did wrong, from what the core sees alone. The hooks run on the
// threads each names, several at once: an observer guards its own state.
#pragma once

#include <dvrcore/plugin_api.h>

#include <cstdint>
#include <string>

namespace tl::core {

class Plugin;

// Why a decref was refused.
enum class DecrefRefusal : uint8_t {
  notABlock,  // the pointer is not a block the core holds alive
  notHeld,    // a live block, but the decref's source holds no reference to it
};

// Why a search result was refused.
enum class ResultRefusal : uint8_t {
  stopping,         // the core is stopping
  cancelled,        // its search was cancelled
  notSearchThread,  // not posted from a search call's own thread
};

class PluginObserver {
 public:
  virtual ~PluginObserver() = default;
  // Main thread: "Load" returned (or the library could not be opened, or
  // lacks "Load"/"Unload"); loadCode() and desc() say how.
  virtual void loaded(const Plugin& plugin) = 0;
  // Main thread: Plugin::open finished ("Open" returned, or openCode() says why not).
  virtual void opened(const Plugin& plugin) = 0;
  // The thread closing the plug-in: "Close" returned.
  virtual void closed(const Plugin& plugin) = 0;
  // The unloading thread, before and after it joins a lent thread
  // ("reader" or "worker") that was started.
  virtual void joiningLentThread(const Plugin& plugin, const char* which) = 0;
  virtual void joinedLentThread(const Plugin& plugin, const char* which) = 0;
  // The unloading thread: "Unload" returned and the library is closed. Not
  // told of a plug-in whose load failed: its library is already closed.
  virtual void unloaded(const Plugin& plugin) = 0;
  // A search thread, around its one call into the plug-in.
  virtual void searchCall(const Plugin& plugin, const EventParms& request, bool entering) = 0;
  // Dispatcher: a delivery took longer than the slow-delivery bound (only
  // measured while the core logs at level 0).
  virtual void slowDelivery(const std::string& fileName, const EventParms& event, int64_t nanos) = 0;
  // Dispatcher: a delivery returned, `kept` its answer. Told only of the
  // deliveries the core times (all while it logs at level 0), so the
  // untimed path never looks at the observer.
  virtual void delivered(const Plugin& plugin, const EventParms& event, bool kept) {
    (void)plugin, (void)event, (void)kept;
  }
  // The posting thread: a decref the core refused; `keeper` is a holder
  // (holderOf) that does hold the block, or kNoKeeper.
  virtual void decrefRefused(const EventParms& decref, DecrefRefusal why, uint32_t keeper) = 0;
  // The posting thread: a search result the core refused.
  virtual void searchResultRefused(const EventParms& result, ResultRefusal why) = 0;

  static constexpr uint32_t kNoKeeper = UINT32_MAX;
};

}  // namespace tl::core
