// Protection requests side by side with bare OpenSSL, in the same run:
//   Protect/Ours/<bytes>        a crypto event (protect) posted to the core, which
//                               derives the key, draws the seed and encrypts in place
//   Protect/EvpPeer/<bytes>     16 random bytes drawn per message (getrandom) as the
//                               IV, then EVP AES-128-CBC of the same plain buffer
//                               with a context reused and the cipher fetched once
//   Unprotect/Ours/<bytes>      a crypto event (unprotect) of the core's blob
//   Unprotect/EvpPeer/<bytes>   EVP AES-128-CBC decryption of the peer's ciphertext
// Each iteration handles a batch of distinct messages and times only that
// batch; turning the core's blobs back into plain text for the next protect
// batch (and the reverse) happens outside the timed part.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/dvr_core.h"
#include "support/test_peer.h"

namespace {

using namespace tl::core;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 64;
const std::string kMachineId = "bench-board-0001\n";

// A message of `size` bytes of NUL-free text in a buffer with room for its blob.
struct Message {
  std::vector<uint8_t> buffer;
  uint64_t length = 0;
  uint64_t flags = 0;
};

std::vector<Message> plainMessages(uint32_t size) {
  std::vector<Message> messages(kBatch);
  for (int m = 0; m < kBatch; ++m) {
    messages[m].buffer.assign(size + 48, 0);
    for (uint32_t i = 0; i < size; ++i) messages[m].buffer[i] = static_cast<uint8_t>('a' + (i + m) % 26);
    messages[m].length = size;
    messages[m].flags = DVR_CRYPTO_PROTECT;
  }
  return messages;
}

// One request through the core's post-event function, as a plug-in posts it.
int32_t request(DvrCore& core, Message& message) {
  EventParms event{};
  event.size = DVR_EVENT_SIZE;
  event.version = DVR_EVENT_VERSION;
  event.kind = DVR_KIND_CRYPTO;
  event.flags = message.flags;
  event.data = message.buffer.data();
  event.dataLength = static_cast<uint32_t>(message.buffer.size());
  event.param = message.length;
  const auto result = static_cast<int32_t>(core.postEvent(event));
  message.length = event.param;
  message.flags = event.flags;
  return result;
}

// Requests the whole batch; returns the seconds it took.
double requestAll(DvrCore& core, std::vector<Message>& messages, benchmark::State& state) {
  const auto start = Clock::now();
  for (auto& message : messages)
    if (request(core, message) != DVR_CRYPTO_OK) state.SkipWithError("request failed");
  return std::chrono::duration<double>(Clock::now() - start).count();
}


struct CoreRig {
  std::unique_ptr<DvrCore> core;
  void start() {
    core = std::make_unique<DvrCore>("/nonexistent/dvrcore");
    setCore(core.get());
    core->log().setLevel(0, 100);
    TestPeer::machineId(*core) = kMachineId;
  }
  void stop() {
    core.reset();
    setCore(nullptr);
  }
};

CoreRig rig;

void ProtectOurs(benchmark::State& state) {
  auto messages = plainMessages(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    state.SetIterationTime(requestAll(*rig.core, messages, state));
    for (auto& message : messages) request(*rig.core, message);  // back to plain text
  }
  bench::reportRate(state, kBatch);
}

void UnprotectOurs(benchmark::State& state) {
  auto messages = plainMessages(static_cast<uint32_t>(state.range(0)));
  for (auto& message : messages) request(*rig.core, message);
  for (auto _ : state) {
    state.SetIterationTime(requestAll(*rig.core, messages, state));
    for (auto& message : messages) request(*rig.core, message);  // back to blobs
  }
  bench::reportRate(state, kBatch);
}

// The peer's key: what the core derives, computed once.
std::vector<uint8_t> peerKey() {
  std::vector<uint8_t> digest(32);
  unsigned int length = 0;
  EVP_Digest(kMachineId.data(), kMachineId.size(), digest.data(), &length, EVP_sha256(), nullptr);
  digest.resize(16);
  return digest;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The cipher fetched once, as a careful OpenSSL 3 user does (and as the core does).
const EVP_CIPHER* peerCipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  return cipher;
}

// Encrypts each plain buffer into `out` (IV first, then the CBC ciphertext with
// PKCS#7 padding); returns the seconds it took.
double peerEncryptAll(EVP_CIPHER_CTX* ctx, const std::vector<uint8_t>& key, const std::vector<Message>& plain,
                      std::vector<std::vector<uint8_t>>& out, benchmark::State& state) {
  const auto start = Clock::now();
  for (size_t m = 0; m < plain.size(); ++m) {
    uint8_t* iv = out[m].data();
    if (getrandom(iv, 16, 0) != 16) state.SkipWithError("getrandom");
    int written = 0, tail = 0;
    const auto n = static_cast<int>(plain[m].length);
    if (EVP_EncryptInit_ex(ctx, peerCipher(), nullptr, key.data(), iv) != 1 ||
        EVP_EncryptUpdate(ctx, iv + 16, &written, plain[m].buffer.data(), n) != 1 ||
        EVP_EncryptFinal_ex(ctx, iv + 16 + written, &tail) != 1)
      state.SkipWithError("encrypt");
    out[m].resize(16 + static_cast<size_t>(written + tail));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void ProtectEvpPeer(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  const auto plain = plainMessages(size);
  const auto key = peerKey();
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::vector<std::vector<uint8_t>> out(kBatch);
  for (auto _ : state) {
    for (auto& blob : out) blob.resize(size + 48);
    state.SetIterationTime(peerEncryptAll(ctx.get(), key, plain, out, state));
  }
  bench::reportRate(state, kBatch);
}

void UnprotectEvpPeer(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  const auto plain = plainMessages(size);
  const auto key = peerKey();
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::vector<std::vector<uint8_t>> blobs(kBatch, std::vector<uint8_t>(size + 48));
  peerEncryptAll(ctx.get(), key, plain, blobs, state);
  std::vector<uint8_t> out(size + 48);
  for (auto _ : state) {
    const auto start = Clock::now();
    for (const auto& blob : blobs) {
      int written = 0, tail = 0;
      const auto blobLength = static_cast<int>(blob.size() - 16);
      if (EVP_DecryptInit_ex(ctx.get(), peerCipher(), nullptr, key.data(), blob.data()) != 1 ||
          EVP_DecryptUpdate(ctx.get(), out.data(), &written, blob.data() + 16, blobLength) != 1 ||
          EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1 ||
          static_cast<uint32_t>(written + tail) != size)
        state.SkipWithError("decrypt");
      benchmark::DoNotOptimize(out.data());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  bench::reportRate(state, kBatch);
}

}  // namespace

#define CRYPTO_SIZES Arg(16)->Arg(1024)->Arg(65536)->UseManualTime()->Unit(benchmark::kMicrosecond)
BENCHMARK(ProtectOurs)->Name("Protect/Ours")->CRYPTO_SIZES;
BENCHMARK(ProtectEvpPeer)->Name("Protect/EvpPeer")->CRYPTO_SIZES;
BENCHMARK(UnprotectOurs)->Name("Unprotect/Ours")->CRYPTO_SIZES;
BENCHMARK(UnprotectEvpPeer)->Name("Unprotect/EvpPeer")->CRYPTO_SIZES;

int main(int argc, char** argv) { return tl::core::bench::runBenchmarks(argc, argv, rig); }
