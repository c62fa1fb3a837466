// The buffer transform: turns a byte string into a self-contained AES-128
// encrypted blob and back, in a caller-supplied output buffer.
//
// Blob layout for an input of n bytes (n >= 1), all of it a multiple of 16:
//   [0, 16)        H = AES-128-Encrypt(key, seed), seed drawn from CoCreateGuid
//   [16, 16+n+p)   the input followed by p zero bytes, AES-128-CBC chained from H
// p = 16 - n for n <= 16, else 16 - n % 16 (1..16). There is no length field
// and no integrity check: decode recovers the length from the padding, and a
// damaged or foreign blob decodes to garbage or to nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tl::core {

// Status values written by encode and decode.
inline constexpr int32_t kTransformOk = 0;
inline constexpr int32_t kTransformNoOutput = -20;        // no output buffer, or capacity 0
inline constexpr int32_t kTransformOutputTooSmall = -21;  // see encode and decode
inline constexpr int32_t kTransformBadInput = -22;        // no input, length 0, or not a blob length
inline constexpr int32_t kTransformCipherFailed = -23;    // libcrypto failed (out of memory)

// State of one request. Create it on the stack, reset, setKey, point `output`
// and `capacity` at the caller's buffer, call encode or decode once, discard.
// Not for sharing between threads; distinct objects may be used concurrently.
// The key is wiped by reset and on destruction.
struct BufferTransform {
  uint8_t* output = nullptr;  // owned by the caller, who sets it before each call
  uint64_t capacity = 0;      // bytes writable at `output`
  std::array<uint8_t, 16> key{};

  BufferTransform() = default;
  BufferTransform(const BufferTransform&) = delete;
  BufferTransform& operator=(const BufferTransform&) = delete;
  ~BufferTransform();
};

// Forgets the output buffer and wipes the key.
void reset(BufferTransform& t);

// The key becomes the first 16 bytes of `material`, zero-filled when shorter.
// `material` may be null when `length` is 0. The caller still owns and wipes it.
void setKey(BufferTransform& t, const uint8_t* material, size_t length);

// Encrypts `length` bytes of `input` into t.output. On success returns
// t.output, sets `length` to the blob length (16 + n + p) and `status` to 0.
// Otherwise returns nullptr, sets `length` to 0 and `status` to -20, -22 or
// -21 (capacity below n + p + 32), checked in that order. REQUIRES: the input
// does not overlap the output buffer. Ends the process if the random source
// fails (see CoCreateGuid).
uint8_t* encode(BufferTransform& t, const uint8_t* input, uint64_t& length, int32_t& status);

// Decrypts the blob of `length` bytes at `input` (outside data: any bytes are
// safe, as long as `length` bytes are readable) into t.output. On success
// returns t.output, sets `length` to the result's length and `status` to 0;
// the result is followed by zero bytes up to the end of the decrypted data, at
// least one, so it also reads as a NUL-terminated string. The result ends
// before its first zero byte, unless the data ends with a zero and a count c
// in 1..b-1 (b the decrypted length), when its last c bytes are dropped.
// Otherwise returns nullptr, sets `length` to 0 and `status` to -20, -22
// (also for a length that is not a multiple of 16) or -21 (capacity below the
// input length), checked in that order. REQUIRES: the input does not overlap
// the output buffer.
uint8_t* decode(BufferTransform& t, const uint8_t* input, uint64_t& length, int32_t& status);

}  // namespace tl::core
