#include "crypto/openssl_cipher.hpp"

#include <openssl/evp.h>

namespace tovir::crypto {

const EVP_CIPHER* cipher(Cipher which) noexcept {
  switch (which) {
    case Cipher::Aes128Gcm: {
      static EVP_CIPHER* const aes = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
      return aes;
    }
    case Cipher::ChaCha20Poly1305: {
      static EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
      return chacha;
    }
  }
  return nullptr;
}

void CipherContextFree::operator()(EVP_CIPHER_CTX* context) const noexcept {
  EVP_CIPHER_CTX_free(context);
}

CipherContext new_cipher_context() noexcept { return CipherContext(EVP_CIPHER_CTX_new()); }

ThreadCipherContext::ThreadCipherContext() noexcept {
  thread_local CipherContext context = new_cipher_context();
  context_ = context.get();
}

ThreadCipherContext::~ThreadCipherContext() {
  if (context_ != nullptr) EVP_CIPHER_CTX_reset(context_);
}

}  // namespace tovir::crypto
