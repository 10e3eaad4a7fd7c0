#pragma once
// OpenSSL's AEAD ciphers and their contexts, owned in one place: the MLS layer's AES-128-GCM and
// the vault's ChaCha20-Poly1305 both run through here.

#include <openssl/types.h>

#include <memory>

namespace tovir::crypto {

/// The ciphers in use, each fetched once from OpenSSL's default provider.
enum class Cipher { Aes128Gcm, ChaCha20Poly1305 };

/// The cipher object; null when OpenSSL does not offer it (callers then fail or fall back).
const EVP_CIPHER* cipher(Cipher which) noexcept;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const noexcept;
};
/// A cipher context with one owner, freed (and its key schedule cleared) on destruction.
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

/// A new context; null when OpenSSL cannot allocate one.
CipherContext new_cipher_context() noexcept;

/// The calling thread's reusable context for one message: reset on destruction, so that no key
/// schedule stays in it between messages. Saves an allocation per message on hot paths.
class ThreadCipherContext {
 public:
  ThreadCipherContext() noexcept;
  ~ThreadCipherContext();
  ThreadCipherContext(const ThreadCipherContext&) = delete;
  ThreadCipherContext& operator=(const ThreadCipherContext&) = delete;

  /// Null when no context could be allocated.
  EVP_CIPHER_CTX* get() const noexcept { return context_; }

 private:
  EVP_CIPHER_CTX* context_ = nullptr;
};

}  // namespace tovir::crypto
