// onConfigEvent on outside payloads: a plug-in's config event carrying any
// bytes, handled by a core whose working directory is a scratch directory
// (a delta that changes a level rewrites "core.xml" there).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/dvr_core.h"
#include "support/test_peer.h"
#include "events/data_block.h"
#include "fuzz_support.h"

using namespace tl::core;
using tl::core::fuzz::require;

namespace {

DvrCore* fuzzCore = nullptr;

// The status events a change publishes would pile up without a dispatcher.
void drainQueue(DvrCore& core) {
  for (const auto& record : TestPeer::queue(core).takeAll()) releaseData(record.data, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string dir = tl::core::fuzz::enterScratchDirectory();
  fuzzCore = new DvrCore(dir + "/dvrcore");
  setCore(fuzzCore);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DvrCore& core = *fuzzCore;
  for (uint32_t id = 0; id < 256; ++id) core.log().setLevel(id, -1);

  // An exact-size copy, so reading past the payload is caught.
  std::vector<uint8_t> payload(data, data + size);
  ConfigEvt event;
  event.source = 0x00020000;  // plug-in number 2
  event.data = payload.empty() ? nullptr : payload.data();
  event.dataLength = static_cast<uint32_t>(payload.size());
  core.onConfigEvent(event);

  require(std::equal(payload.begin(), payload.end(), data, data + size));  // the payload is only read
  for (uint32_t id = 0; id < 256; ++id) {
    const int32_t value = core.log().configuredLevel(id);
    require(value >= -1 && value <= 100);
  }
  drainQueue(core);
  return 0;
}
