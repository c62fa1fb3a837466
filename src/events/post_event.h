// The entry into the core that plug-ins call: the post-event function handed
// to every plug-in, and the gate that keeps a post from reaching a core that
// is being destroyed.
#pragma once

#include <dvrcore/plugin_api.h>

#include <cstdint>

namespace tl::core {

class DvrCore;

// The post-event function handed to every plug-in: the C entry into the core's
// event submission. Never lets an exception reach the plug-in.
extern "C" uint64_t dvrCorePostEvent(EventParms* event);

// One post from plug-in code, counted while it runs. core() is the published
// core, or null once that core no longer takes plug-ins' posts: its destructor
// stops taking them after the last plug-in is released and waits for the posts
// in flight, so a thread a plug-in left running past its "Unload" finds a
// refusal instead of a core being destroyed.
class PluginPostScope {
 public:
  PluginPostScope();
  ~PluginPostScope();
  PluginPostScope(const PluginPostScope&) = delete;
  PluginPostScope& operator=(const PluginPostScope&) = delete;
  DvrCore* core() const { return core_; }

 private:
  DvrCore* core_ = nullptr;
};

// setCore: posts are taken while a core is published.
void setPluginPostsTaken(bool taken);
// The published core's destructor, once every plug-in is released: refuses
// posts from now on and waits until none is in flight.
void stopTakingPluginPosts();

}  // namespace tl::core
