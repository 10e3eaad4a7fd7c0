#pragma once
// The vault key: Argon2id over the user's passphrase and the vault's salt.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/core_error.hpp"
#include "common/secure.hpp"

namespace tovir::vault {

inline constexpr std::size_t kSaltLength = 16;
inline constexpr std::size_t kKeyLength = 32;
/// Accepted passphrase lengths, in bytes of its UTF-8 form, both ends included.
inline constexpr std::size_t kMinPassphraseLength = 16;
inline constexpr std::size_t kMaxPassphraseLength = 256;
/// Argon2id (version 0x13) cost: 3 passes over 32 MiB with one lane.
inline constexpr unsigned long long kKdfPasses = 3;
inline constexpr std::size_t kKdfMemoryBytes = 32 * 1024 * 1024;

/// The Argon2id salt of one vault: random when the vault is created, then never changed.
using Salt = std::array<std::uint8_t, kSaltLength>;

/// Refuses a passphrase whose length is below 16 or above 256 bytes with `InvalidPassphrase`.
/// The bytes themselves are not inspected.
[[nodiscard]] Result<void> check_passphrase(std::string_view passphrase) noexcept;

/// Derives the 32-byte vault key from the passphrase bytes exactly as given (no trimming or
/// normalisation) and the salt: Argon2id v19, 32 MiB, 3 passes, 1 lane, no secret or associated
/// data. Costs about 0.1 s and 32 MiB. Does not check the passphrase length (callers run
/// `check_passphrase` first). Errors: `Operation` "vault key derivation" when the derivation
/// fails (for example when its memory cannot be allocated).
[[nodiscard]] Result<SecretBytes> derive_vault_key(std::string_view passphrase, const Salt& salt);

/// A fresh random salt for a new vault.
Salt new_salt() noexcept;

}  // namespace tovir::vault
