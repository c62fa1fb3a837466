// onCryptoEvent on outside records: a plug-in picks the flags, the capacity,
// the data length and the buffer's bytes. Every protect that succeeds must
// unprotect to the same bytes when they hold no zero byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/dvr_core.h"
#include "support/test_peer.h"
#include "fuzz_support.h"

using namespace tl::core;
using tl::core::fuzz::require;

namespace {

DvrCore* fuzzCore = nullptr;

EventParms cryptoRecord(std::vector<uint8_t>& buffer, uint64_t flags, uint64_t length) {
  EventParms event{};
  event.size = sizeof(EventParms);
  event.version = 1;
  event.kind = DVR_KIND_CRYPTO;
  event.flags = flags;
  event.data = buffer.empty() ? nullptr : buffer.data();
  event.dataLength = static_cast<uint32_t>(buffer.size());
  event.param = length;
  return event;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string dir = tl::core::fuzz::enterScratchDirectory();
  fuzzCore = new DvrCore(dir + "/dvrcore");
  TestPeer::machineId(*fuzzCore) = "fuzz machine\n";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // Either any 64-bit word, so unknown bits and operations are tried, or exactly one of the two
  // plain operations.
  const uint64_t flags = input.ConsumeBool() ? input.ConsumeIntegral<uint64_t>()
                                             : input.PickValueInArray({DVR_CRYPTO_PROTECT, DVR_CRYPTO_UNPROTECT});
  const uint32_t capacity = input.ConsumeIntegralInRange<uint32_t>(0, 4096);
  // Either any 64-bit length, which may exceed the capacity, or one within 0..capacity.
  const uint64_t length =
      input.ConsumeBool() ? input.ConsumeIntegral<uint64_t>() : input.ConsumeIntegralInRange<uint64_t>(0, capacity);
  std::vector<uint8_t> buffer = input.ConsumeBytes<uint8_t>(capacity);
  // ConsumeBytes returns fewer bytes once the input runs out, and resize zero-fills the rest up to
  // the capacity.
  buffer.resize(capacity);  // exact size: any access past the capacity is caught
  const std::vector<uint8_t> before = buffer;

  // The record's data length is the whole capacity; `param` carries the requested length.
  EventParms event = cryptoRecord(buffer, flags, length);
  const int32_t result = fuzzCore->onCryptoEvent(event);
  if (result != DVR_CRYPTO_OK) {
    // A refused request changes nothing.
    require(buffer == before && event.flags == flags && event.param == length);
    return 0;
  }

  // Unknown bits beside the operation may still be accepted, so only the operation part is
  // checked.
  const uint64_t op = flags & DVR_CRYPTO_OP_MASK;
  require(op == DVR_CRYPTO_PROTECT || op == DVR_CRYPTO_UNPROTECT);
  require(event.param <= capacity);
  if (op == DVR_CRYPTO_UNPROTECT) {
    // A successful unprotect turns the record into a protect request, and every byte past the
    // result length is zero.
    require(event.flags == DVR_CRYPTO_PROTECT && event.param > 0);
    for (uint64_t i = event.param; i < capacity; ++i) require(buffer[i] == 0);
    return 0;
  }

  // A successful protect turns the record into an unprotect request, so it can be sent straight
  // back.
  require(event.flags == DVR_CRYPTO_UNPROTECT);
  // The round trip is checked only for a nonzero length whose original bytes hold no zero byte.
  if (length == 0 || std::memchr(before.data(), 0, length) != nullptr) return 0;
  const int32_t back = fuzzCore->onCryptoEvent(event);
  require(back == DVR_CRYPTO_OK && event.flags == DVR_CRYPTO_PROTECT && event.param == length);
  require(std::memcmp(buffer.data(), before.data(), length) == 0);
  return 0;
}
