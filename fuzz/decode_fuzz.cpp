// The buffer transform's decode on outside blobs: a plug-in may hand the
// core any bytes as a protected buffer. Input: 16 key bytes, one capacity
// byte, then the blob.
#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/transform.h"
#include "fuzz_support.h"

using namespace tl::core;
using tl::core::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 17) return 0;
  BufferTransform t;
  reset(t);
  setKey(t, data, 16);
  const uint8_t slack = data[16];
  std::vector<uint8_t> blob(data + 17, data + size);  // exact size: over-reads are caught

  // Capacities around the blob length, the boundary case included; the
  // buffer is allocated to exactly that size.
  const uint64_t blobLength = blob.size();
  const uint64_t capacity = (slack & 0x80) ? blobLength + (slack & 0x3f) : blobLength - std::min<uint64_t>(blobLength, slack & 0x3f);
  std::vector<uint8_t> out(capacity);
  t.output = out.empty() ? nullptr : out.data();
  t.capacity = capacity;

  uint64_t length = blobLength;
  int32_t status = 1;
  const uint8_t* result = decode(t, blob.empty() ? nullptr : blob.data(), length, status);
  if (status != kTransformOk) {
    require(result == nullptr && length == 0);
    require(status == kTransformNoOutput || status == kTransformBadInput || status == kTransformOutputTooSmall);
    return 0;
  }
  // The result fits in the decrypted bytes (the blob minus its header block),
  // and holds no zero byte unless the length came from the padding count.
  require(result == out.data() && blobLength % 16 == 0 && blobLength >= 16);
  require(length <= blobLength - 16 && capacity >= blobLength);
  if (length < blobLength - 16) require(out[length] == 0);
  return 0;
}
