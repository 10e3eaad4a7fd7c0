#include "vault/sealing.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/random.hpp"
#include "vault/sodium_init.hpp"

namespace tovir::vault {

static_assert(kKeyLength == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(kNonceLength == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagLength == crypto_aead_xchacha20poly1305_ietf_ABYTES);

Bytes seal_vault(BytesView key, const Salt& salt, BytesView plaintext) {
  if (key.size() != kKeyLength) std::abort();  // a caller bug; never seal with a short key
  init_sodium();
  Bytes image(kHeaderLength + plaintext.size() + kTagLength);
  std::memcpy(image.data(), kMagic.data(), kMagicLength);
  std::copy(salt.begin(), salt.end(), image.begin() + kSaltOffset);
  platform::random_bytes(std::span(image).subspan(kNonceOffset, kNonceLength));
  // The cipher reads the key in place; libsodium wipes the subkey it derives from it.
  unsigned long long sealed_length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      image.data() + kHeaderLength, &sealed_length, plaintext.data(), plaintext.size(),
      image.data(), kHeaderLength, nullptr, image.data() + kNonceOffset, key.data());
  return image;
}

Result<Salt> read_vault_salt(BytesView image) {
  if (image.size() < kMinFileLength || image.size() > kMaxFileLength ||
      !std::equal(kMagic.begin(), kMagic.end(), image.begin(),
                  [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; })) {
    return fail(ErrorKind::InvalidVault);
  }
  Salt salt;
  std::copy_n(image.begin() + kSaltOffset, kSaltLength, salt.begin());
  return salt;
}

Result<SecretBytes> decrypt_vault(BytesView image, BytesView key) {
  if (!read_vault_salt(image)) return fail(ErrorKind::InvalidVault);
  if (key.size() != kKeyLength) return fail(ErrorKind::VaultAuthenticationFailed);
  init_sodium();
  SecretBytes plaintext(image.size() - kMinFileLength);
  unsigned long long opened_length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          plaintext.data(), &opened_length, nullptr, image.data() + kHeaderLength,
          image.size() - kHeaderLength, image.data(), kHeaderLength, image.data() + kNonceOffset,
          key.data()) != 0) {
    return fail(ErrorKind::VaultAuthenticationFailed);
  }
  return plaintext;
}

Result<UnsealedVault> unseal_vault(BytesView image, std::string_view passphrase) {
  auto salt = read_vault_salt(image);
  if (!salt) return fail(salt.error());
  if (auto ok = check_passphrase(passphrase); !ok) return fail(ok.error());
  auto key = derive_vault_key(passphrase, *salt);
  if (!key) return fail(key.error());
  auto plaintext = decrypt_vault(image, *key);
  if (!plaintext) return fail(plaintext.error());  // the key's buffer wipes itself
  return UnsealedVault{*salt, std::move(*key), std::move(*plaintext)};
}

}  // namespace tovir::vault
