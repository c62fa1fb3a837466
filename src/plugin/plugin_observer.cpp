/*
 * One process-wide observer pointer; the release store pairs with the acquire load, so readers see
 * it fully set up.
 */
#include "plugin/plugin_observer.h"

#include <atomic>

namespace tl::core {

namespace {
std::atomic<PluginObserver*> observer{nullptr};
}

PluginObserver* pluginObserver() { return observer.load(std::memory_order_acquire); }
void setPluginObserver(PluginObserver* o) { observer.store(o, std::memory_order_release); }

}  // namespace tl::core
