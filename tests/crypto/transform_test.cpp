// The buffer transform, checked against blobs built block by block with
// single-block AES-128-ECB calls, which a FIPS-197 known answer anchors.
#include "crypto/transform.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tl::core {
namespace {

using Bytes = std::vector<uint8_t>;
using Block = std::array<uint8_t, 16>;

// Copies the string's characters, so a string literal passed here stops at its first zero byte.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
template <size_t N>
Bytes literal(const char (&s)[N]) {  // keeps embedded zero bytes
  return Bytes(s, s + N - 1);
}

// FIPS-197 appendix C.1.
constexpr Block kFipsKey = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                            0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
constexpr Block kFipsPlain = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr Block kFipsCipher = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                               0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};

// One AES-128 block at a time, with no chaining of its own.
class Ecb {
 public:
  // Padding is turned off so each 16-byte update yields exactly 16 output bytes and no block is
  // held back. The last argument selects encryption (1) or decryption (0).
  Ecb(const Block& key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free) {
    EXPECT_EQ(EVP_CipherInit_ex(ctx_.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt), 1);
    EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
  }
  // in must point to 16 readable bytes. The context keeps no chaining state between calls.
  Block operator()(const uint8_t* in) {
    Block out{};
    int n = 0;
    EXPECT_EQ(EVP_CipherUpdate(ctx_.get(), out.data(), &n, in, 16), 1);
    EXPECT_EQ(n, 16);
    return out;
  }

 private:
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx_;
};

// The blob format written out by hand: H = E(seed), then each block of
// `padded` XORed with the block before it and encrypted.
Bytes handBlob(const Block& key, const Block& seed, const Bytes& padded) {
  // padded must be a whole number of blocks. The blob is 16 bytes longer, so 16 padded bytes give
  // a 32-byte blob.
  Ecb encrypt(key, true);
  Bytes blob(16 + padded.size());
  Block h = encrypt(seed.data());
  std::copy(h.begin(), h.end(), blob.begin());
  for (size_t k = 16; k < blob.size(); k += 16) {
    Block x;
    // The first data block is XORed with the header and each later one with the ciphertext block
    // before it, the CBC rule with E(seed) as the IV.
    for (size_t i = 0; i < 16; ++i) x[i] = padded[k - 16 + i] ^ blob[k - 16 + i];
    const Block c = encrypt(x.data());
    std::copy(c.begin(), c.end(), blob.begin() + static_cast<ptrdiff_t>(k));
  }
  return blob;
}

// Mirrors encode and decode: the returned pointer plus the length and status they write through
// their reference parameters.
struct Result {
  uint8_t* data;
  uint64_t length;
  int32_t status;
};

using Operation = uint8_t* (*)(BufferTransform&, const uint8_t*, uint64_t&, int32_t&);

// One request as a caller makes it: reset, key, output buffer, one call.
Result run(Operation op, const Block& key, const Bytes& input, Bytes& output) {
  BufferTransform t;
  reset(t);
  setKey(t, key.data(), key.size());
  t.output = output.data();
  t.capacity = output.size();
  // length starts as the input size and is overwritten with the result length. status starts at 1,
  // so a missing write does not pass as kTransformOk.
  Result r{nullptr, input.size(), 1};
  r.data = op(t, input.data(), r.length, r.status);
  return r;
}
Result runEncode(const Block& key, const Bytes& input, Bytes& output) { return run(encode, key, input, output); }
Result runDecode(const Block& key, const Bytes& blob, Bytes& output) { return run(decode, key, blob, output); }

// A decoded result followed by zeros up to the end of the decrypted data.
void expectDecoded(const Result& r, const Bytes& output, size_t decryptedLength, const Bytes& expected) {
  ASSERT_EQ(r.status, kTransformOk);
  ASSERT_EQ(r.data, output.data());
  ASSERT_EQ(r.length, expected.size());
  EXPECT_EQ(Bytes(output.begin(), output.begin() + static_cast<ptrdiff_t>(r.length)), expected);
  // Checks that zeros follow the result up to the end of the decrypted data, and always at least
  // one zero right after it. For example, "hello" in 16 decrypted bytes checks bytes 5 to 15, and
  // a result that fills its data checks one byte past it.
  const auto end = std::max<size_t>(decryptedLength, r.length + 1);
  for (size_t i = r.length; i < end; ++i) ASSERT_EQ(output[i], 0) << "at " << i;
}

Bytes text(size_t n) {  // NUL-free, varied
  Bytes b(n);
  // Values run from '!' to '!' + 89, so the text never contains a zero byte that decoding could
  // mistake for padding.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>('!' + (i * 7) % 90);
  return b;
}

TEST(BufferTransform, TestCipherMatchesFips197) {
  // A known answer for the reference cipher makes handBlob independent evidence of the format.
  EXPECT_EQ(Ecb(kFipsKey, true)(kFipsPlain.data()), kFipsCipher);
  EXPECT_EQ(Ecb(kFipsKey, false)(kFipsCipher.data()), kFipsPlain);
}

TEST(BufferTransform, EncodesToTheBlockFormatAndBack) {
  const Block key = {'k', 'e', 'y', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xfe, 0xff, 0x80};
  struct Case {
    size_t n;
    size_t blobLength;
  } cases[] = {{1, 32},   {5, 32},   {15, 32},  {16, 32},  {17, 48},
               {31, 48},  {32, 64},  {33, 64},  {100, 128},
               // spans several of the pieces the cipher is driven in
               {(size_t{2} << 20) + 37, (size_t{2} << 20) + 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const Bytes input = text(c.n);
    // encode asks for one block more than the blob it writes (see
    // BadArgumentsGiveAStatusAndLeaveTheOutputAlone), and n + 48 covers that for every case. For
    // example, 32 bytes give a 64-byte blob and 80 bytes of room.
    Bytes blob(c.n + 48, 0xA5);  // room for the largest padding plus headroom
    const Result r = runEncode(key, input, blob);
    ASSERT_EQ(r.status, kTransformOk);
    ASSERT_EQ(r.data, blob.data());
    ASSERT_EQ(r.length, c.blobLength);
    blob.resize(r.length);

    // The header block is an encrypted seed: random bytes 0..7, then 6..9 twice.
    const Block seed = Ecb(key, false)(blob.data());
    EXPECT_TRUE(std::equal(seed.begin() + 8, seed.begin() + 12, seed.begin() + 12));
    EXPECT_TRUE(std::equal(seed.begin() + 6, seed.begin() + 8, seed.begin() + 8));
    Bytes padded = input;
    // Zero-filling the text to the blob length less the header reproduces the padding encode
    // applied, so handBlob can rebuild the exact blob.
    padded.resize(c.blobLength - 16, 0);
    EXPECT_TRUE(blob == handBlob(key, seed, padded)) << "blob differs from the block-by-block format";

    Bytes plain(blob.size(), 0xA5);
    // The decrypted data is the blob less its header. expectDecoded checks that the padding after
    // the text comes back as zeros.
    expectDecoded(runDecode(key, blob, plain), plain, blob.size() - 16, input);
  }
}

TEST(BufferTransform, DecodesAKnownAnswerBlob) {
  // D(kFipsCipher) = kFipsPlain, so a header of kFipsPlain XOR "hello..." yields the text.
  Bytes blob(32);
  const Bytes hello = literal("hello\0\0\0\0\0\0\0\0\0\0\0");
  for (size_t i = 0; i < 16; ++i) {
    // Decrypting the second block gives kFipsPlain. XORing it with this header leaves "hello" and
    // eleven zeros, which decode shortens to five bytes.
    blob[i] = kFipsPlain[i] ^ hello[i];
    blob[16 + i] = kFipsCipher[i];
  }
  // A digest-sized key: only its first 16 bytes count.
  Bytes material(kFipsKey.begin(), kFipsKey.end());
  // Sixteen extra bytes make the material 32 bytes long. The blob still opens, so they are
  // ignored.
  material.resize(32, 0x5c);
  BufferTransform t;
  reset(t);
  setKey(t, material.data(), material.size());
  Bytes out(32, 0xA5);
  t.output = out.data();
  t.capacity = out.size();
  Result r{nullptr, blob.size(), 1};
  r.data = decode(t, blob.data(), r.length, r.status);
  expectDecoded(r, out, 16, bytesOf("hello"));
}

// NIST SP 800-38A, F.2.1/F.2.2 (CBC-AES128): a blob is exactly the IV as its
// header block followed by the ciphertext, so the published vector decodes.
TEST(BufferTransform, DecodesTheNistCbcVector) {
  // Two hex digits per byte, stopping at the string's end.
  auto hex = [](const char* text) {
    Bytes bytes;
    for (size_t i = 0; text[i] != 0 && text[i + 1] != 0; i += 2)
      bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
    return bytes;
  };
  const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes blob = hex(
      "000102030405060708090a0b0c0d0e0f"
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
  const Bytes plain = hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  BufferTransform t;
  reset(t);
  setKey(t, key.data(), key.size());
  Bytes out(blob.size(), 0xA5);
  t.output = out.data();
  t.capacity = out.size();
  uint64_t length = blob.size();
  int32_t status = 1;
  ASSERT_EQ(decode(t, blob.data(), length, status), out.data());
  EXPECT_EQ(status, 0);
  // The last plaintext block ends in 0x37 then 0x10 and contains no zero byte, so no padding is
  // stripped and all 64 bytes remain.
  ASSERT_EQ(length, plain.size());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin())) << [&] {
    std::string text;
    for (size_t i = 0; i < plain.size(); ++i) text += fmt::format("{:02x}", out[i]);
    return text;
  }();
}

TEST(BufferTransform, DecodeStripsPaddingByTheTrailingBytes) {
  const Block key = kFipsKey;
  // Any seed works here, because handBlob only encrypts it into the header.
  const Block seed = {1, 2, 3, 4, 5, 6, 7, 8, 7, 8, 9, 10, 7, 8, 9, 10};
  struct Case {
    const char* what;
    Bytes decrypted;
    Bytes result;
  } cases[] = {
      {"zero padding", literal("hello\0\0\0\0\0\0\0\0\0\0\0"), bytesOf("hello")},
      {"full block, no zero", bytesOf("ABCDEFGHIJKLMNOP"), bytesOf("ABCDEFGHIJKLMNOP")},
      {"zero then count", literal("ABCDEFGHIJKLMN\0\3"), bytesOf("ABCDEFGHIJKLM")},
      {"count keeps inner zeros", literal("AB\0DEFGHIJKLMN\0\3"), literal("AB\0DEFGHIJKLM")},
      {"count 15 of 16", literal("ABCDEFGHIJKLMN\0\x0f"), bytesOf("A")},
      {"count equal to the length", literal("ABCDEFGHIJKLMN\0\x10"), literal("ABCDEFGHIJKLMN\0\x10")},
      {"negative count", literal("ABCDEFGHIJKLMN\0\xff"), literal("ABCDEFGHIJKLMN\0\xff")},
      {"no zero before the last byte", literal("AB\0DEFGHIJKLMNOP"), bytesOf("AB")},
      {"count over two blocks", literal("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\0\x14"), bytesOf("xxxxxxxxxxxx")},
      {"all zeros", Bytes(32, 0), Bytes{}},
      {"header block only", Bytes{}, Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty decrypted set gives a blob of just the 16-byte header, which decodes to nothing.
    const Bytes blob = handBlob(key, seed, c.decrypted);
    Bytes out(blob.size(), 0xA5);
    expectDecoded(runDecode(key, blob, out), out, c.decrypted.size(), c.result);
  }
}

TEST(BufferTransform, SixteenByteInputEndingInZeroAndCountLosesTheCountedBytes) {
  // No padding is added to exactly one block, so its tail reads as a count.
  const Bytes input = literal("ABCDEFGHIJKLMN\0\3");
  Bytes blob(64), out(64);
  // 16 input bytes give a 32-byte blob with no padding block, so the decoder reads the trailing
  // zero and 3 as a count and drops the last three bytes.
  Result r = runEncode(kFipsKey, input, blob);
  ASSERT_EQ(r.length, 32u);
  blob.resize(32);
  expectDecoded(runDecode(kFipsKey, blob, out), out, 16, bytesOf("ABCDEFGHIJKLM"));
}

TEST(BufferTransform, EncodingTwiceGivesDifferentBlobsThatBothDecode) {
  const Bytes input = bytesOf("the same text, twice over");
  Bytes a(96), b(96);
  const Result ra = runEncode(kFipsKey, input, a);
  const Result rb = runEncode(kFipsKey, input, b);
  ASSERT_EQ(ra.length, 48u);
  ASSERT_EQ(rb.length, 48u);
  a.resize(48);
  b.resize(48);
  // A fresh random seed per encode changes the header, and through the chaining every block after
  // it.
  EXPECT_FALSE(std::equal(a.begin(), a.begin() + 16, b.begin()));
  EXPECT_FALSE(std::equal(a.begin() + 16, a.end(), b.begin() + 16));
  for (const Bytes* blob : {&a, &b}) {
    Bytes out(48);
    expectDecoded(runDecode(kFipsKey, *blob, out), out, 32, input);
  }
}

TEST(BufferTransform, FlippedHeaderBitFlipsTheSameBitOfTheFirstBlockOnly) {
  const Bytes input = bytesOf("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN");
  Bytes blob(96);
  ASSERT_EQ(runEncode(kFipsKey, input, blob).length, 64u);
  blob.resize(64);
  // Flipping bit 2 of header byte 5 flips the same bit of decrypted byte 5. Later blocks are
  // chained on ciphertext blocks, not on the header, so they stay intact.
  blob[5] ^= 0x04;
  Bytes expected = input;
  expected[5] ^= 0x04;
  Bytes out(64);
  expectDecoded(runDecode(kFipsKey, blob, out), out, 48, expected);
}

TEST(BufferTransform, KeyIsTheFirst16BytesOfTheMaterialZeroFilled) {
  const Bytes digest = {0x9f, 0x86, 0xd0, 0x81, 0x88, 0x4c, 0x7d, 0x65, 0x9a, 0x2f, 0xea,
                        0xa0, 0xc5, 0x5a, 0xd0, 0x15, 0xa3, 0xbf, 0x4f, 0x1b, 0x2b, 0x0b,
                        0x82, 0x2c, 0xd1, 0x5d, 0x6c, 0x15, 0xb0, 0xf0, 0x0a, 0x08};
  Bytes digestOtherTail = digest;
  digestOtherTail[31] ^= 1;
  Bytes digestOtherHead = digest;
  digestOtherHead[15] ^= 1;
  const Bytes shortKey = bytesOf("abcde");
  Bytes shortKeyFilled = shortKey;
  shortKeyFilled.resize(16, 0);

  struct Case {
    const char* what;
    Bytes encodeWith;
    Bytes decodeWith;
    bool opens;
  } cases[] = {
      {"digest and its first half", digest, Bytes(digest.begin(), digest.begin() + 16), true},
      {"digests differing after byte 16", digest, digestOtherTail, true},
      {"digests differing in byte 16", digest, digestOtherHead, false},
      {"short material and its zero-filled form", shortKey, shortKeyFilled, true},
      {"no material and a zero key", Bytes{}, Bytes(16, 0), true},
  };
  const Bytes input = bytesOf("keyed text");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BufferTransform enc, dec;
    reset(enc);
    reset(dec);
    // A null pointer with size 0 stands for no material, which must act like an all-zero key.
    setKey(enc, c.encodeWith.empty() ? nullptr : c.encodeWith.data(), c.encodeWith.size());
    setKey(dec, c.decodeWith.data(), c.decodeWith.size());
    Bytes blob(64), out(64);
    enc.output = blob.data();
    enc.capacity = blob.size();
    uint64_t length = input.size();
    int32_t status = 1;
    ASSERT_NE(encode(enc, input.data(), length, status), nullptr);
    dec.output = out.data();
    dec.capacity = out.size();
    // length now holds the blob length encode wrote, so decode reads exactly that blob.
    ASSERT_NE(decode(dec, blob.data(), length, status), nullptr);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<ptrdiff_t>(length)) == input, c.opens);
  }
}

TEST(BufferTransform, ResetForgetsOutputAndKey) {
  BufferTransform t;
  const Bytes material(32, 0x77);
  setKey(t, material.data(), material.size());
  uint8_t buffer[64];
  t.output = buffer;
  t.capacity = sizeof buffer;
  reset(t);
  EXPECT_EQ(t.output, nullptr);
  EXPECT_EQ(t.capacity, 0u);
  EXPECT_EQ(t.key, Block{});
}

TEST(BufferTransform, BadArgumentsGiveAStatusAndLeaveTheOutputAlone) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  enum Op { kEncode, kDecode };
  struct Case {
    Op op;
    bool hasOutput;
    uint64_t capacity;
    bool hasInput;
    uint64_t length;
    int32_t status;
  } cases[] = {
      {kEncode, false, 64, true, 5, kTransformNoOutput},
      {kEncode, true, 0, true, 5, kTransformNoOutput},
      {kEncode, false, 64, false, 0, kTransformNoOutput},
      {kEncode, true, 64, false, 5, kTransformBadInput},
      {kEncode, true, 64, true, 0, kTransformBadInput},
      {kEncode, true, 1, false, 5, kTransformBadInput},
      {kEncode, true, 5 + 11 + 31, true, 5, kTransformOutputTooSmall},
      {kEncode, true, 5 + 11 + 32, true, 5, kTransformOk},
      {kEncode, true, 16 + 0 + 31, true, 16, kTransformOutputTooSmall},
      {kEncode, true, 32 + 16 + 31, true, 32, kTransformOutputTooSmall},
      {kEncode, true, 32 + 16 + 32, true, 32, kTransformOk},
      // lengths whose padded size wraps around must not pass the capacity check
      {kEncode, true, kMax, true, kMax - 7, kTransformOutputTooSmall},
      {kEncode, true, 64, true, kMax - 7, kTransformOutputTooSmall},
      {kEncode, true, kMax, true, kMax, kTransformOutputTooSmall},
      {kDecode, false, 64, true, 32, kTransformNoOutput},
      {kDecode, true, 0, true, 17, kTransformNoOutput},
      {kDecode, true, 64, false, 32, kTransformBadInput},
      {kDecode, true, 64, true, 0, kTransformBadInput},
      {kDecode, true, 64, true, 15, kTransformBadInput},
      {kDecode, true, 64, true, 17, kTransformBadInput},
      {kDecode, true, 64, true, 40, kTransformBadInput},
      {kDecode, true, 1, true, 33, kTransformBadInput},
      {kDecode, true, 31, true, 32, kTransformOutputTooSmall},
      {kDecode, true, 32, true, 32, kTransformOk},
  };
  const Bytes input = text(64);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.op == kEncode ? "encode" : "decode") << " capacity " << c.capacity
                                      << " length " << c.length);
    Bytes out(128, 0xA5);
    BufferTransform t;
    reset(t);
    setKey(t, kFipsKey.data(), kFipsKey.size());
    t.output = c.hasOutput ? out.data() : nullptr;
    t.capacity = c.capacity;
    uint64_t length = c.length;
    int32_t status = 1;
    const uint8_t* in = c.hasInput ? input.data() : nullptr;
    uint8_t* result = c.op == kEncode ? encode(t, in, length, status) : decode(t, in, length, status);
    EXPECT_EQ(status, c.status);
    if (c.status == kTransformOk) {
      EXPECT_EQ(result, out.data());
      continue;
    }
    // Every failure returns null, sets length to 0 and leaves all 128 bytes of 0xA5 in the output
    // untouched.
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(out, Bytes(128, 0xA5));
  }
}

TEST(BufferTransform, ArbitraryBlobsDecodeWithinTheirBuffers) {
  // Exactly sized heap buffers, so the sanitizer build sees any stray access.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 3000; ++i) {
    const size_t m = std::uniform_int_distribution<size_t>(1, 200)(rng);
    auto input = std::make_unique<uint8_t[]>(m);
    // About a quarter of the bytes are forced to zero, so the decrypted data is not what is
    // tested. The buffers are exactly m bytes, and capacity equals the blob length, which decode
    // accepts.
    for (size_t k = 0; k < m; ++k) input[k] = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
    auto out = std::make_unique<uint8_t[]>(m);
    BufferTransform t;
    reset(t);
    setKey(t, kFipsKey.data(), kFipsKey.size());
    t.output = out.get();
    t.capacity = m;
    uint64_t length = m;
    int32_t status = 1;
    const uint8_t* result = decode(t, input.get(), length, status);
    // Only whole blocks are accepted, and a 16-byte input is a header with no data, giving length
    // 0.
    if (m % 16 != 0) {
      ASSERT_EQ(status, kTransformBadInput) << m;
      continue;
    }
    ASSERT_EQ(status, kTransformOk) << m;
    ASSERT_EQ(result, out.get());
    ASSERT_LE(length, m - 16);
    // length is at most m − 16, so the terminating zero always falls inside the m-byte buffer.
    ASSERT_EQ(out[length], 0);
  }
}

}  // namespace
}  // namespace tl::core
