#pragma once
// XChaCha20-Poly1305 (IETF): the AEAD of RFC 8439 extended to a 24-byte nonce. The key for
// ChaCha20-Poly1305 is HChaCha20 of the vault key and the first 16 nonce bytes; its 12-byte nonce
// is four zero bytes followed by the last 8 nonce bytes.
//
// The bulk work runs through OpenSSL's ChaCha20-Poly1305, which has vectorised code several
// times faster than libsodium's on current processors (a checkpoint seals up to 4 MiB each
// time); libsodium's one-shot XChaCha20-Poly1305 takes over if OpenSSL cannot be used. Both
// compute the same bytes.

#include <cstddef>
#include <cstdint>

#include "common/secure.hpp"

namespace tovir::vault {

inline constexpr std::size_t kXChaChaKeyLength = 32;
inline constexpr std::size_t kXChaChaNonceLength = 24;
inline constexpr std::size_t kXChaChaTagLength = 16;

/// Encrypts `plaintext` and writes the ciphertext followed by the tag to `out`, which must have
/// room for plaintext.size() + kXChaChaTagLength bytes. `key` and `nonce` must have their lengths.
void xchacha_seal(BytesView key, BytesView nonce, BytesView associated_data, BytesView plaintext,
                  std::uint8_t* out) noexcept;

/// Checks and decrypts `sealed` (ciphertext followed by the tag) into `out`, which must have room
/// for sealed.size() - kXChaChaTagLength bytes. Returns false when `sealed` is shorter than a tag or
/// authentication fails; `out` then holds no plaintext (it is zeroed).
bool xchacha_open(BytesView key, BytesView nonce, BytesView associated_data, BytesView sealed,
                  std::uint8_t* out) noexcept;

}  // namespace tovir::vault
