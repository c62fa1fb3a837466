/*
 * Loads the cipher library by name with dlopen on first use, resolves the EVP functions it needs
 * into one static table and fetches AES-128-CBC and SHA-256 once. cryptoLibrary keeps load's
 * result in a function-local static, so loading and its level-75 report happen at most once.
 * Concurrent first calls wait on that one initialisation. A missing library, symbol or algorithm
 * leaves null for good.
 */
#include "crypto/libcrypto.h"

#include <dlfcn.h>
#include <openssl/opensslv.h>

#include <string>

#include "log/log.h"

namespace tl::core {

namespace {

// Two levels, so the macro's value, not its name, is turned into text.
#define DVRCORE_STRINGIFY2(x) #x
#define DVRCORE_STRINGIFY(x) DVRCORE_STRINGIFY2(x)
// The shared library of the version the core was built against.
constexpr const char* kLibraryName = "libcrypto.so." DVRCORE_STRINGIFY(OPENSSL_SHLIB_VERSION);

template <typename Fn>
bool resolve(void* library, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(dlsym(library, name));
  return out != nullptr;
}

const CryptoLibrary* load() {
  void* library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    logMessage(75, "cannot load {}: {}", kLibraryName, why != nullptr ? why : "unknown error");
    return nullptr;
  }
  // Kept for the rest of the process: its functions and fetched algorithms are
  // used until the end.
  static CryptoLibrary api;
  EVP_CIPHER* (*cipherFetch)(OSSL_LIB_CTX*, const char*, const char*) = nullptr;
  EVP_MD* (*mdFetch)(OSSL_LIB_CTX*, const char*, const char*) = nullptr;
  // The && chain stops at the first missing symbol, but the table is returned only when all
  // resolved.
  const bool complete =
      resolve(library, "EVP_CIPHER_CTX_new", api.cipherCtxNew) &&
      resolve(library, "EVP_CIPHER_CTX_free", api.cipherCtxFree) &&
      resolve(library, "EVP_CipherInit_ex", api.cipherInit) &&
      resolve(library, "EVP_CIPHER_CTX_set_padding", api.cipherCtxSetPadding) &&
      resolve(library, "EVP_CipherUpdate", api.cipherUpdate) && resolve(library, "EVP_Digest", api.digest) &&
      resolve(library, "EVP_CIPHER_fetch", cipherFetch) && resolve(library, "EVP_MD_fetch", mdFetch);
  if (complete) {
    api.aes128Cbc = cipherFetch(nullptr, "AES-128-CBC", nullptr);
    api.sha256 = mdFetch(nullptr, "SHA256", nullptr);
  }
  if (!complete || api.aes128Cbc == nullptr || api.sha256 == nullptr) {
    logMessage(75, "{} lacks AES-128-CBC or SHA-256", kLibraryName);
    return nullptr;
  }
  return &api;
}

}  // namespace

const CryptoLibrary* cryptoLibrary() {
  // Initialised once, thread-safe; a null result is kept, not retried.
  static const CryptoLibrary* const library = load();
  return library;
}

}  // namespace tl::core
