#pragma once
// The sealed vault file image: a 52-byte header (magic, salt, nonce), then the snapshot encrypted
// with XChaCha20-Poly1305 under the vault key with the whole header as associated data, then the
// 16-byte tag.
//
//   offset  0  12 bytes  magic "TOVIRVAULT01"
//   offset 12  16 bytes  Argon2id salt
//   offset 28  24 bytes  nonce, fresh for every write
//   offset 52   N bytes  ciphertext (N = plaintext length, 0 to 4 MiB)
//   offset 52+N 16 bytes tag

#include <cstddef>
#include <string_view>

#include "common/core_error.hpp"
#include "common/secure.hpp"
#include "vault/vault_key.hpp"

namespace tovir::vault {

inline constexpr std::string_view kMagic = "TOVIRVAULT01";
inline constexpr std::size_t kMagicLength = 12;
inline constexpr std::size_t kSaltOffset = kMagicLength;
inline constexpr std::size_t kNonceOffset = kSaltOffset + kSaltLength;
inline constexpr std::size_t kNonceLength = 24;
inline constexpr std::size_t kHeaderLength = kNonceOffset + kNonceLength;
inline constexpr std::size_t kTagLength = 16;
/// The largest snapshot plaintext a vault holds (4 MiB).
inline constexpr std::size_t kMaxPlaintextLength = 4 * 1024 * 1024;
/// Valid file sizes: an empty plaintext up to the largest one.
inline constexpr std::size_t kMinFileLength = kHeaderLength + kTagLength;
inline constexpr std::size_t kMaxFileLength = kHeaderLength + kMaxPlaintextLength + kTagLength;

static_assert(kMagic.size() == kMagicLength);
static_assert(kHeaderLength == 52 && kMinFileLength == 68 && kMaxFileLength == 4'194'372);

/// Seals `plaintext` under `key` (kKeyLength bytes) with a fresh random nonce and returns the
/// complete file image. Never fails (a failing random source, or a key of the wrong length,
/// aborts the process). The caller
/// keeps the plaintext within kMaxPlaintextLength; a longer one is sealed but no reader accepts it.
Bytes seal_vault(BytesView key, const Salt& salt, BytesView plaintext);

/// Checks the image's size (kMinFileLength to kMaxFileLength) and magic and returns its salt.
/// Errors: `InvalidVault`.
[[nodiscard]] Result<Salt> read_vault_salt(BytesView image);

/// Decrypts an image with a key already derived for its salt. Errors: `InvalidVault` for a wrong
/// size or magic; `VaultAuthenticationFailed` when any byte of the header, ciphertext or tag was
/// altered, or the key is wrong (the cases are not told apart).
[[nodiscard]] Result<SecretBytes> decrypt_vault(BytesView image, BytesView key);

struct UnsealedVault {
  Salt salt;
  SecretBytes key;
  SecretBytes plaintext;
};

/// Opens an image with a passphrase, checking in this order: size and magic (`InvalidVault`), the
/// passphrase length (`InvalidPassphrase`; so a damaged file is reported before a bad
/// passphrase), key derivation (`Operation` "vault key derivation"), authenticated decryption
/// (`VaultAuthenticationFailed`). Returns the salt, the derived key and the plaintext, the last
/// two in wiping buffers.
[[nodiscard]] Result<UnsealedVault> unseal_vault(BytesView image, std::string_view passphrase);

}  // namespace tovir::vault
