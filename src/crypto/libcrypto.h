// The cipher library, loaded at the first protection request rather than at
// start: most cores never protect a buffer, and a loaded libcrypto costs an
// idle core about half a MiB of resident memory for its relocated tables.
// Safe on any thread.
#pragma once

#include <openssl/evp.h>

namespace tl::core {

// The library functions the buffer transform and the key derivation use.
struct CryptoLibrary {
  EVP_CIPHER_CTX* (*cipherCtxNew)();
  void (*cipherCtxFree)(EVP_CIPHER_CTX*);
  int (*cipherInit)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*, const unsigned char*, int);
  int (*cipherCtxSetPadding)(EVP_CIPHER_CTX*, int);
  int (*cipherUpdate)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);
  int (*digest)(const void*, size_t, unsigned char*, unsigned int*, const EVP_MD*, ENGINE*);
  // AES-128-CBC and SHA-256, fetched from the provider once: initialising with
  // the built-in descriptors fetches them again, under the library's locks, on
  // every request.
  const EVP_CIPHER* aes128Cbc;
  const EVP_MD* sha256;
};

// The library, loaded and resolved at the first call; null when it cannot be
// loaded or lacks a function (then reported once, at level 75).
const CryptoLibrary* cryptoLibrary();

}  // namespace tl::core
