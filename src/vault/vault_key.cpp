#include "vault/vault_key.hpp"

#include <sodium.h>

#include "platform/random.hpp"
#include "crypto/library.hpp"

namespace tovir::vault {

static_assert(kSaltLength == crypto_pwhash_SALTBYTES);
static_assert(kKdfPasses >= crypto_pwhash_argon2id_OPSLIMIT_MIN);
static_assert(kKdfMemoryBytes >= crypto_pwhash_argon2id_MEMLIMIT_MIN);
static_assert(kKeyLength >= crypto_pwhash_argon2id_BYTES_MIN);

Result<void> check_passphrase(std::string_view passphrase) noexcept {
  if (passphrase.size() < kMinPassphraseLength || passphrase.size() > kMaxPassphraseLength) {
    return fail(ErrorKind::InvalidPassphrase);
  }
  return {};
}

Result<SecretBytes> derive_vault_key(std::string_view passphrase, const Salt& salt) {
  crypto::init_libraries();
  SecretBytes key(kKeyLength);
  // libsodium's Argon2id always uses one lane; its memory limit is given in bytes.
  if (crypto_pwhash(key.data(), key.size(), passphrase.data(), passphrase.size(), salt.data(),
                    kKdfPasses, kKdfMemoryBytes, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return fail_operation("vault key derivation");
  }
  return key;
}

Salt new_salt() noexcept {
  Salt salt;
  platform::random_bytes(salt);
  return salt;
}

}  // namespace tovir::vault
