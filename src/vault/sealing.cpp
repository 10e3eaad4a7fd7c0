#include "vault/sealing.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/random.hpp"
#include "vault/xchacha.hpp"

namespace tovir::vault {

static_assert(kKeyLength == kXChaChaKeyLength);
static_assert(kNonceLength == kXChaChaNonceLength);
static_assert(kTagLength == kXChaChaTagLength);

Bytes seal_vault(BytesView key, const Salt& salt, BytesView plaintext) {
  if (key.size() != kKeyLength) std::abort();  // a caller bug; never seal with a short key
  Bytes image(kHeaderLength + plaintext.size() + kTagLength);
  std::memcpy(image.data(), kMagic.data(), kMagicLength);
  std::copy(salt.begin(), salt.end(), image.begin() + kSaltOffset);
  platform::random_bytes(std::span(image).subspan(kNonceOffset, kNonceLength));
  const BytesView header = BytesView(image).first(kHeaderLength);
  xchacha_seal(key, header.subspan(kNonceOffset), header, plaintext, image.data() + kHeaderLength);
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
  SecretBytes plaintext(image.size() - kMinFileLength);
  const BytesView header = image.first(kHeaderLength);
  if (!xchacha_open(key, header.subspan(kNonceOffset), header, image.subspan(kHeaderLength),
                    plaintext.data())) {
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
