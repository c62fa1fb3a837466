#include "crypto/transform.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "crypto/libcrypto.h"
#include "crypto/random.h"

namespace tl::core {

namespace {

constexpr uint64_t kBlock = 16;

// AES-128-CBC without padding over `size` bytes (a multiple of 16); `in` may
// equal `out`. Freeing the context wipes its key schedule and chaining state.
bool runCbc(bool encrypt, const std::array<uint8_t, 16>& key, const uint8_t* iv, const uint8_t* in,
            uint8_t* out, uint64_t size) {
  const CryptoLibrary* crypto = cryptoLibrary();
  if (crypto == nullptr) return false;
  const std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(crypto->cipherCtxNew(), crypto->cipherCtxFree);
  if (!ctx || crypto->cipherInit(ctx.get(), crypto->aes128Cbc, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1 ||
      crypto->cipherCtxSetPadding(ctx.get(), 0) != 1) {
    return false;
  }
  // EVP counts bytes in an int; the context carries the chaining across pieces.
  constexpr uint64_t kPiece = uint64_t{1} << 20;
  while (size > 0) {
    const int piece = static_cast<int>(std::min(size, kPiece));
    int written = 0;
    if (crypto->cipherUpdate(ctx.get(), out, &written, in, piece) != 1 || written != piece) return false;
    in += piece;
    out += piece;
    size -= piece;
  }
  return true;
}

// Two tails are recognised: a zero followed by a count c of bytes to drop,
// and zero fill, after which the data ends at its first zero byte. encode only
// ever writes zero fill, which is why the transform is meant for NUL-free data.
uint64_t unpaddedLength(const uint8_t* data, uint64_t b) {
  if (b < 2) return b;
  const auto c = static_cast<int8_t>(data[b - 1]);
  const uint8_t z = data[b - 2];
  if (z == 0 && c != 0) return (c >= 1 && static_cast<uint64_t>(c) < b) ? b - static_cast<uint64_t>(c) : b;
  const void* zero = std::memchr(data, 0, b);
  return zero ? static_cast<uint64_t>(static_cast<const uint8_t*>(zero) - data) : b;
}

uint8_t* fail(uint64_t& length, int32_t& status, int32_t code) {
  length = 0;
  status = code;
  return nullptr;
}

}  // namespace

BufferTransform::~BufferTransform() { explicit_bzero(key.data(), key.size()); }

void reset(BufferTransform& t) {
  t.output = nullptr;
  t.capacity = 0;
  explicit_bzero(t.key.data(), t.key.size());
}

void setKey(BufferTransform& t, const uint8_t* material, size_t length) {
  t.key.fill(0);
  if (material != nullptr) std::memcpy(t.key.data(), material, std::min(length, t.key.size()));
}

uint8_t* encode(BufferTransform& t, const uint8_t* input, uint64_t& length, int32_t& status) {
  const uint64_t n = length;
  if (t.output == nullptr || t.capacity == 0) return fail(length, status, kTransformNoOutput);
  if (input == nullptr || n == 0) return fail(length, status, kTransformBadInput);
  const uint64_t padding = n <= kBlock ? kBlock - n : kBlock - n % kBlock;
  // Callers size their buffers as n + p + 32: one block of headroom beyond the blob.
  constexpr uint64_t kMaxInput = std::numeric_limits<uint64_t>::max() - 3 * kBlock;
  if (n > kMaxInput || t.capacity < n + padding + 2 * kBlock) {
    return fail(length, status, kTransformOutputTooSmall);
  }

  uint8_t* out = t.output;
  const uint64_t total = kBlock + n + padding;
  std::memcpy(out + kBlock, input, n);
  std::memset(out + kBlock + n, 0, padding);

  // The stored seed format repeats bytes 6..9 of the random draw.
  std::array<uint8_t, 16> r;
  CoCreateGuid(r);
  std::memcpy(out, r.data(), 8);
  std::memcpy(out + 8, r.data() + 6, 4);
  std::memcpy(out + 12, r.data() + 6, 4);
  explicit_bzero(r.data(), r.size());

  // CBC from a zero IV turns the seed block into H = E(seed) and chains the
  // first data block from H, so the whole blob is one pass in place.
  static constexpr uint8_t kZeroIv[16] = {};
  if (!runCbc(true, t.key, kZeroIv, out, out, total)) {
    explicit_bzero(out, total);  // it still holds the plain input
    return fail(length, status, kTransformCipherFailed);
  }
  length = total;
  status = kTransformOk;
  return out;
}

uint8_t* decode(BufferTransform& t, const uint8_t* input, uint64_t& length, int32_t& status) {
  const uint64_t m = length;
  if (t.output == nullptr || t.capacity == 0) return fail(length, status, kTransformNoOutput);
  if (input == nullptr || m == 0 || m % kBlock != 0) return fail(length, status, kTransformBadInput);
  if (t.capacity < m) return fail(length, status, kTransformOutputTooSmall);

  uint8_t* out = t.output;
  const uint64_t b = m - kBlock;
  if (!runCbc(false, t.key, input, input + kBlock, out, b)) {
    explicit_bzero(out, b);
    return fail(length, status, kTransformCipherFailed);
  }
  const uint64_t result = unpaddedLength(out, b);
  // Bytes past the result are plain data nobody asked for; zeroing them also
  // terminates the result. The capacity check leaves room for the terminator.
  std::memset(out + result, 0, std::max(b, result + 1) - result);
  length = result;
  status = kTransformOk;
  return out;
}

}  // namespace tl::core
