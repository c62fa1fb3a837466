// Protection requests: a plug-in's buffer protected or unprotected in place
// with a key derived from the machine identity.
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string.h>
#include <string>

#include "core/dvr_core.h"
#include "crypto/libcrypto.h"
#include "crypto/transform.h"

namespace tl::core {

namespace {

// The transform's working buffer, wiped when released, whatever it holds by
// then (plain data or the blob of it). Only what the transform wrote is ever
// read from it, so it is not cleared when made.
class WipedBuffer {
 public:
  explicit WipedBuffer(uint64_t size) : bytes_(new (std::nothrow) uint8_t[size]), size_(size) {}
  ~WipedBuffer() {
    if (bytes_) explicit_bzero(bytes_.get(), size_);
  }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  uint8_t* get() const { return bytes_.get(); }
  uint64_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  uint64_t size_;
};

// The key material: the SHA-256 digest of the identity, wiped on destruction.
struct KeyMaterial {
  std::array<uint8_t, 32> digest{};
  ~KeyMaterial() { explicit_bzero(digest.data(), digest.size()); }
};

// The key material of the last identity this thread derived it for. The
// identity does not change while the core runs, so the digest is computed once
// per thread instead of once per request; both copies are wiped when the
// thread ends.
struct DerivedKey {
  std::string identity;
  KeyMaterial key;
  bool valid = false;
  ~DerivedKey() { explicit_bzero(identity.data(), identity.size()); }
};

// The key for `identity`, false when the digest cannot be computed.
bool deriveKey(const std::string& identity, KeyMaterial& out) {
  thread_local DerivedKey cached;
  if (!cached.valid || cached.identity != identity) {
    explicit_bzero(cached.identity.data(), cached.identity.size());
    cached.valid = false;
    const CryptoLibrary* crypto = cryptoLibrary();
    unsigned int digestLength = 0;
    if (crypto == nullptr || crypto->digest(identity.data(), identity.size(), cached.key.digest.data(), &digestLength,
                                            crypto->sha256, nullptr) != 1)
      return false;
    cached.identity = identity;
    cached.valid = true;
  }
  out.digest = cached.key.digest;
  return true;
}

// Room the transform needs beyond the data: the header block, the padding
// (1 to 16 bytes) and one block of headroom.
constexpr uint64_t kBlobOverhead = 48;

}  // namespace

int32_t DvrCore::onCryptoEvent(EventParms& event) const {
  const uint32_t capacity = event.dataLength;
  auto* buffer = static_cast<uint8_t*>(event.data);
  if (capacity == 0 || buffer == nullptr) return DVR_CRYPTO_BAD_LENGTH;
  const uint64_t operation = event.flags & DVR_CRYPTO_OP_MASK;
  const bool protect = operation == DVR_CRYPTO_PROTECT;
  if (!protect && operation != DVR_CRYPTO_UNPROTECT) return DVR_CRYPTO_BAD_OPERATION;
  const uint64_t length = event.param;
  // A length beyond the buffer would have the core read past its end.
  if (length > capacity || (!protect && length == 0)) return DVR_CRYPTO_BAD_LENGTH;

  if (protect && length == 0) {  // nothing to protect: an empty blob
    event.flags = DVR_CRYPTO_UNPROTECT;
    return DVR_CRYPTO_OK;
  }

  KeyMaterial key;
  if (!deriveKey(machineId_, key)) return DVR_CRYPTO_FAILED;

  BufferTransform transform;  // wipes its key when it goes
  reset(transform);
  setKey(transform, key.digest.data(), key.digest.size());
  WipedBuffer work(length + kBlobOverhead);
  if (work.get() == nullptr) return DVR_CRYPTO_NO_MEMORY;
  transform.output = work.get();
  transform.capacity = work.size();

  uint64_t resultLength = length;
  int32_t status = kTransformOk;
  if (protect) {
    if (encode(transform, buffer, resultLength, status) == nullptr) return DVR_CRYPTO_FAILED;
    if (resultLength > capacity) {
      // The size the plug-in needs, unless it cannot be told as a positive
      // 32-bit result.
      return resultLength <= INT32_MAX ? static_cast<int32_t>(resultLength) : DVR_CRYPTO_BAD_LENGTH;
    }
    std::memcpy(buffer, work.get(), resultLength);
    event.param = resultLength;
    event.flags = DVR_CRYPTO_UNPROTECT;
    return DVR_CRYPTO_OK;
  }

  if (decode(transform, buffer, resultLength, status) == nullptr) {
    if (status == kTransformBadInput) return DVR_CRYPTO_NOT_A_BLOB;
    return status == kTransformCipherFailed ? DVR_CRYPTO_FAILED : DVR_CRYPTO_NO_DATA;
  }
  if (resultLength == 0) return DVR_CRYPTO_NO_DATA;
  std::memcpy(buffer, work.get(), resultLength);
  std::memset(buffer + resultLength, 0, capacity - resultLength);
  event.param = resultLength;
  event.flags = DVR_CRYPTO_PROTECT;
  return DVR_CRYPTO_OK;
}

}  // namespace tl::core
