/*
 * Picks the lock-guarded shard that lists a block's data pointer, and frees a block's memory only
 * after removing it from that shard.
 */
#include "events/live_blocks.h"

#include <cstdlib>

namespace tl::core {

LiveBlocks& liveBlocks(const void* data) {
  // Outlives every static destructor.
  static LiveBlocks* shards = new LiveBlocks[kLiveShards];
  const auto bits = reinterpret_cast<uintptr_t>(data);
  return shards[((bits >> 4) ^ (bits >> 12)) % kLiveShards];
}

void forgetAndFree(void* raw) {
  void* data = dataOf(raw);
  {
    auto& live = liveBlocks(data);
    MutexLock lock(live.mutex);
    // Erased under the shard's lock before the free, so a checked decref holding that lock never
    // reads freed memory.
    live.set.erase(data);
  }
  std::free(raw);
}

}  // namespace tl::core
