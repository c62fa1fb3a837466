// Protection requests posted by plug-ins: performed at once on the poster's
// thread, in the poster's buffer and record, with a key bound to machineId.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crypto/transform.h"
#include "events/data_block.h"
#include "support/test_core.h"

namespace tl::core {
namespace {

using test::ScopedCore;
using test::StdoutCapture;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kPlugin5 = 0x00050000;
// Two identities the tests switch the core's machineId between, to show that the key follows the
// identity.
const std::string kMachineA = "board-a-0f6e21\n";
const std::string kMachineB = "board-b-77c190\n";

// Builds a zeroed protection record: data points at the buffer, dataLength is the buffer's
// capacity, param is how many bytes at its start count, and flags choose the operation. A
// successful post replaces param with the new length and flags with the reverse operation, so
// posting the same record again undoes it.
EventParms cryptoRecord(Bytes& buffer, uint64_t length, uint64_t flags) {
  EventParms e;
  std::memset(&e, 0, sizeof e);
  e.size = DVR_EVENT_SIZE;
  e.version = DVR_EVENT_VERSION;
  e.infoSize = DVR_EVENT_INFO_SIZE;
  e.infoVersion = DVR_EVENT_INFO_VERSION;
  e.source = kPlugin5;
  e.kind = DVR_KIND_CRYPTO;
  e.flags = flags;
  e.data = buffer.data();
  e.dataLength = static_cast<uint32_t>(buffer.size());
  e.param = length;
  return e;
}

// A buffer of `capacity` bytes holding `text` at its start.
Bytes bufferWith(const std::string& text, size_t capacity) {
  Bytes buffer(capacity, 0);
  // The copy is cut at the capacity in case the text is longer than the buffer.
  std::memcpy(buffer.data(), text.data(), std::min(text.size(), capacity));
  return buffer;
}

// Two lower-case hex digits per byte, high half first, to search the log for the key or digest in
// text form.
std::string hex(const uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::array<uint8_t, 32> sha256(const std::string& text) {
  std::array<uint8_t, 32> digest{};
  unsigned int digestLength = 0;
  // The test fails if EVP_Digest does not return 1.
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest.data(), &digestLength, EVP_sha256(), nullptr), 1);
  return digest;
}

class CryptoRequestTest : public ::testing::Test {
 protected:
  // Every test starts under machine A's identity, so each blob made by protect is under A's key.
  void SetUp() override { TestPeer::machineId(*core) = kMachineA; }
  // The core returns 32 bits; as signed, refusals compare with the DVR_CRYPTO_* codes, while a
  // positive result is the capacity needed.
  int32_t post(EventParms& e) {
    const uint32_t result = core->postEvent(e);
    EXPECT_TRUE((TestPeer::queue(*core).size() == 0)) << "a protection request is never queued";
    return static_cast<int32_t>(result);
  }
  // Protects `text` in a buffer of `capacity`; expects success.
  Bytes protect(const std::string& text, size_t capacity) {
    Bytes buffer = bufferWith(text, capacity);
    EventParms e = cryptoRecord(buffer, text.size(), DVR_CRYPTO_PROTECT);
    EXPECT_EQ(post(e), DVR_CRYPTO_OK);
    // Cut to the blob's length, held in param after a successful protect, so the result is exactly
    // the blob.
    buffer.resize(e.param);
    return buffer;
  }
  ScopedCore core;
};

TEST_F(CryptoRequestTest, ProtectAndUnprotectRoundTripInTheCallersBuffer) {
  const std::string text = "hello";
  Bytes buffer = bufferWith(text, 64);
  EventParms e = cryptoRecord(buffer, text.size(), DVR_CRYPTO_PROTECT);

  ASSERT_EQ(post(e), DVR_CRYPTO_OK);
  // A 5-byte text gives a 16-byte header block plus one 16-byte block holding the 5 bytes and 11
  // of padding: 32.
  EXPECT_EQ(e.param, 32u);
  EXPECT_EQ(e.flags, DVR_CRYPTO_UNPROTECT);
  EXPECT_EQ(e.dataLength, 64u) << "the capacity does not change";
  EXPECT_EQ(e.data, buffer.data());
  EXPECT_EQ(std::search(buffer.begin(), buffer.end(), text.begin(), text.end()), buffer.end())
      << "no plain copy is left in the buffer";

  // The same record, now flagged to unprotect, turns the blob back into the text in the same
  // buffer.
  ASSERT_EQ(post(e), DVR_CRYPTO_OK);
  EXPECT_EQ(e.param, 5u);
  EXPECT_EQ(e.flags, DVR_CRYPTO_PROTECT);
  EXPECT_EQ(buffer, bufferWith(text, 64)) << "the text, then zeros up to the capacity";
  EXPECT_EQ(refBlockCount.load(), 0u);
}

TEST_F(CryptoRequestTest, EveryLengthRoundTripsWithTheExactCapacity) {
  for (size_t n : {1, 2, 15, 16, 17, 31, 32, 33, 100, 1000, 4096}) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
    // Worked values: n = 1 pads 15 to a 32-byte blob; n = 16 pads 0 to 32; n = 17 pads 15 to 48; n
    // = 32, a whole number of blocks above 16, pads a full 16 to 64.
    const size_t padding = n <= 16 ? 16 - n : 16 - n % 16;
    const size_t blob = 16 + n + padding;

    // One byte short: the size needed, and nothing changed.
    Bytes shortBuffer = bufferWith(text, blob - 1);
    EventParms shortEvent = cryptoRecord(shortBuffer, n, DVR_CRYPTO_PROTECT);
    const EventParms before = shortEvent;
    // One byte short of the blob size, the result is that size, and neither the record nor the
    // buffer changes.
    EXPECT_EQ(post(shortEvent), static_cast<int32_t>(blob)) << n;
    EXPECT_EQ(std::memcmp(&shortEvent, &before, sizeof before), 0) << n;
    EXPECT_EQ(shortBuffer, bufferWith(text, blob - 1)) << n;

    Bytes buffer = bufferWith(text, blob);
    EventParms e = cryptoRecord(buffer, n, DVR_CRYPTO_PROTECT);
    ASSERT_EQ(post(e), DVR_CRYPTO_OK) << n;
    EXPECT_EQ(e.param, blob) << n;
    ASSERT_EQ(post(e), DVR_CRYPTO_OK) << n;
    EXPECT_EQ(e.param, n) << n;
    EXPECT_EQ(buffer, bufferWith(text, blob)) << n;
  }
}

TEST_F(CryptoRequestTest, TheVariantBitAndHighFlagBitsStillNameTheRequest) {
  const std::string text = "variant";
  Bytes buffer = bufferWith(text, 64);
  // A high flag bit and the variant kind bit do not stop the request from being taken as a
  // protect.
  EventParms e = cryptoRecord(buffer, text.size(), 0x1000000 | DVR_CRYPTO_PROTECT);
  e.kind = DVR_KIND_CRYPTO | DVR_KIND_VARIANT;
  ASSERT_EQ(post(e), DVR_CRYPTO_OK);
  EXPECT_EQ(e.flags, DVR_CRYPTO_UNPROTECT) << "the whole flags word is replaced";
  // A high bit set beside unprotect is accepted too, and the whole flags word is again replaced.
  e.flags |= 0x2000000;
  ASSERT_EQ(post(e), DVR_CRYPTO_OK);
  EXPECT_EQ(e.flags, DVR_CRYPTO_PROTECT);
  EXPECT_EQ(buffer, bufferWith(text, 64));
}

// Each refusal leaves the record and buffer byte for byte as they were; "short capacity" asks for
// 20 bytes, which need 16 + 20 + 12 = 48, so the result is 48.
TEST_F(CryptoRequestTest, BadRequestsAreRefusedAndChangeNothing) {
  const Bytes blob = protect("secret", 64);
  struct Case {
    const char* name;
    Bytes buffer;
    uint64_t length;
    uint64_t flags;
    int32_t result;
    bool zeroCapacity = false;
  } cases[] = {
      {"capacity 0", bufferWith("abc", 8), 0, DVR_CRYPTO_PROTECT, DVR_CRYPTO_BAD_LENGTH, true},
      {"no operation", bufferWith("abc", 64), 3, 0, DVR_CRYPTO_BAD_OPERATION},
      {"both operations", bufferWith("abc", 64), 3, 0x402, DVR_CRYPTO_BAD_OPERATION},
      {"protect plus another bit", bufferWith("abc", 64), 3, 3, DVR_CRYPTO_BAD_OPERATION},
      {"unprotect plus another bit", blob, blob.size(), 0x401, DVR_CRYPTO_BAD_OPERATION},
      {"protect beyond the capacity", bufferWith("abc", 8), 9, DVR_CRYPTO_PROTECT, DVR_CRYPTO_BAD_LENGTH},
      {"unprotect beyond the capacity", blob, blob.size() + 1, DVR_CRYPTO_UNPROTECT, DVR_CRYPTO_BAD_LENGTH},
      {"unprotect nothing", blob, 0, DVR_CRYPTO_UNPROTECT, DVR_CRYPTO_BAD_LENGTH},
      {"short capacity", bufferWith("twenty bytes of text", 40), 20, DVR_CRYPTO_PROTECT, 48},
      {"length not a blob's", blob, blob.size() - 1, DVR_CRYPTO_UNPROTECT, DVR_CRYPTO_NOT_A_BLOB},
      {"shorter than a block", blob, 8, DVR_CRYPTO_UNPROTECT, DVR_CRYPTO_NOT_A_BLOB},
      {"header block only", blob, 16, DVR_CRYPTO_UNPROTECT, DVR_CRYPTO_NO_DATA},
  };
  for (auto& c : cases) {
    const Bytes original = c.buffer;
    EventParms e = cryptoRecord(c.buffer, c.length, c.flags);
    // Set after building, so the buffer holds bytes but the record gives it no capacity.
    if (c.zeroCapacity) e.dataLength = 0;
    const EventParms before = e;
    EXPECT_EQ(post(e), c.result) << c.name;
    EXPECT_EQ(std::memcmp(&e, &before, sizeof e), 0) << c.name;
    EXPECT_EQ(c.buffer, original) << c.name;
  }
}

TEST_F(CryptoRequestTest, NullDataIsRefused) {
  Bytes none;
  EventParms e = cryptoRecord(none, 5, DVR_CRYPTO_PROTECT);
  // With no data pointer, the request is refused and dataLength is cleared to 0, the one field
  // this refusal changes.
  e.data = nullptr;
  e.dataLength = 64;
  EXPECT_EQ(post(e), DVR_CRYPTO_BAD_LENGTH);
  EXPECT_EQ(e.dataLength, 0u) << "a record without data carries no length";
  EXPECT_EQ(e.param, 5u);
  EXPECT_EQ(e.flags, DVR_CRYPTO_PROTECT);
}

TEST_F(CryptoRequestTest, TheResultIsA32BitValue) {
  Bytes buffer = bufferWith("abc", 64);
  EventParms e = cryptoRecord(buffer, 3, 0);
  EXPECT_EQ(core->postEvent(e), 0xFFFFFFFFu) << "-1 in 32 bits, so zero-extended by the post function";
}

TEST_F(CryptoRequestTest, ProtectingNothingGivesAnEmptyBlob) {
  Bytes buffer = bufferWith("untouched", 16);
  EventParms e = cryptoRecord(buffer, 0, DVR_CRYPTO_PROTECT);
  // A length of 0 is protected to a length of 0 and the buffer is left as it was, so the result
  // cannot be unprotected.
  ASSERT_EQ(post(e), DVR_CRYPTO_OK);
  EXPECT_EQ(e.param, 0u);
  EXPECT_EQ(e.flags, DVR_CRYPTO_UNPROTECT);
  EXPECT_EQ(buffer, bufferWith("untouched", 16));
  EXPECT_EQ(post(e), DVR_CRYPTO_BAD_LENGTH) << "and unprotecting it is refused";
}

// There is no integrity check: a damaged blob is not detected.
TEST_F(CryptoRequestTest, ATamperedBlobUnprotectsToOtherData) {
  const std::string text = "secret-text";
  Bytes blob = protect(text, 64);

  Bytes header = bufferWith(std::string(blob.begin(), blob.end()), 64);
  header[0] ^= 0x01;  // a bit of the header block flips the same bit of the first block
  EventParms e = cryptoRecord(header, blob.size(), DVR_CRYPTO_UNPROTECT);
  ASSERT_EQ(post(e), DVR_CRYPTO_OK);
  // Flipping the low bit of the first header byte turns the text's first letter 's' into 'r', and
  // the rest comes out unchanged.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(header.data()), e.param), "recret-text");

  Bytes body = bufferWith(std::string(blob.begin(), blob.end()), 64);
  // Byte 20 lies in the first data block, bytes 16 to 31; damage there can end in either result,
  // and when it succeeds the text differs.
  body[20] ^= 0x80;
  e = cryptoRecord(body, blob.size(), DVR_CRYPTO_UNPROTECT);
  const int32_t result = post(e);
  EXPECT_TRUE(result == DVR_CRYPTO_OK || result == DVR_CRYPTO_NO_DATA) << result;
  if (result == DVR_CRYPTO_OK) {
    EXPECT_NE(std::string(reinterpret_cast<char*>(body.data()), e.param), text);
  }
}

TEST_F(CryptoRequestTest, TheKeyIsBoundToTheMachineIdentity) {
  const std::string text = "camera-password";
  const Bytes blob = protect(text, 64);

  // The key is the first half of the identity's SHA-256 digest.
  const auto digest = sha256(kMachineA);
  BufferTransform t;
  // A transform keyed from A's digest decodes the blob outside the core, showing which key the
  // core used.
  setKey(t, digest.data(), digest.size());
  Bytes out(blob.size());
  t.output = out.data();
  t.capacity = out.size();
  uint64_t length = blob.size();
  int32_t status = -1;
  // decode returns non-null on success and leaves the plain length in length.
  ASSERT_NE(decode(t, blob.data(), length, status), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), length), text);

  // Another machine does not open it.
  TestPeer::machineId(*core) = kMachineB;
  Bytes foreign = bufferWith(std::string(blob.begin(), blob.end()), 64);
  EventParms e = cryptoRecord(foreign, blob.size(), DVR_CRYPTO_UNPROTECT);
  const int32_t result = post(e);
  // Under B's key the blob is either refused or decoded to other bytes; in neither case does the
  // text appear.
  EXPECT_TRUE(result == DVR_CRYPTO_OK || result == DVR_CRYPTO_NO_DATA) << result;
  EXPECT_EQ(std::search(foreign.begin(), foreign.end(), text.begin(), text.end()), foreign.end());

  // The same identity elsewhere does.
  TestPeer::machineId(*core) = std::string(kMachineA);
  Bytes same = bufferWith(std::string(blob.begin(), blob.end()), 64);
  e = cryptoRecord(same, blob.size(), DVR_CRYPTO_UNPROTECT);
  ASSERT_EQ(post(e), DVR_CRYPTO_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(same.data()), e.param), text);
}

TEST_F(CryptoRequestTest, NothingSecretReachesTheLog) {
  // Level 0 for all 256 ids lets every line through, so nothing is hidden by filtering.
  for (uint32_t id = 0; id < 256; ++id) core->log().setLevel(id, 0);  // every line is written
  const std::string text = "plain-secret-4711";
  const auto digest = sha256(kMachineA);
  const std::string keyHex = hex(digest.data(), 16);

  StdoutCapture capture;
  Bytes buffer = bufferWith(text, 64);
  EventParms e = cryptoRecord(buffer, text.size(), DVR_CRYPTO_PROTECT);
  post(e);
  const uint64_t blobLength = e.param;
  post(e);
  // A 17-byte text gives a 48-byte blob; 49 here, and 17 below, are not whole numbers of 16-byte
  // blocks.
  e = cryptoRecord(buffer, blobLength + 1, DVR_CRYPTO_UNPROTECT);  // refused
  post(e);
  e = cryptoRecord(buffer, 17, DVR_CRYPTO_UNPROTECT);  // refused
  post(e);
  const std::string out = capture.text();

  // None of the text, the identity without its newline, the key as hex or the whole digest as hex
  // may appear.
  EXPECT_EQ(out.find(text), std::string::npos) << out;
  EXPECT_EQ(out.find("board-a-0f6e21"), std::string::npos) << out;
  EXPECT_EQ(out.find(keyHex), std::string::npos) << out;
  EXPECT_EQ(out.find(hex(digest.data(), 32)), std::string::npos) << out;
}

TEST_F(CryptoRequestTest, RequestsRunOnSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::array<int, 4> failures{};
  for (int t = 0; t < 4; ++t) {
    // Each thread has its own buffers and counts failures only in its own slot, so the threads
    // share only the core.
    threads.emplace_back([this, t, &failures] {
      for (int i = 0; i < 200; ++i) {
        const std::string text = "thread " + std::to_string(t) + " item " + std::to_string(i);
        Bytes buffer = bufferWith(text, 80);
        EventParms e = cryptoRecord(buffer, text.size(), DVR_CRYPTO_PROTECT);
        // A protect then an unprotect on the same record must both return 0 and leave the buffer
        // as it began.
        if (core->postEvent(e) != 0 || core->postEvent(e) != 0 || buffer != bufferWith(text, 80)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, (std::array<int, 4>{}));
}

}  // namespace
}  // namespace tl::core
