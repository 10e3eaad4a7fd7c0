#pragma once
// Unlocking a vault: opening the one in a directory, or creating a new one there. These are the
// only places a Client is built, so every Client starts from a snapshot that passed every check
// of opening (or was written by its own first checkpoint).

#include <memory>
#include <string>
#include <string_view>

#include "common/core_error.hpp"
#include "common/secure.hpp"
#include "unlocked/client.hpp"

namespace tovir {

/// Unlocks the vault in `directory` with `passphrase`: takes the directory lock, reads, unseals,
/// parses and validates the snapshot, fills the MLS storage, checks every stored group's members
/// and loads the current group and the signature key pair. Drops the private keys of key
/// packages that are no longer on offer (in memory; the next checkpoint writes it). Writes
/// nothing. On failure the lock is released and every secret derived so far is wiped.
/// Errors: the lock's errors, Operation "vault open"/"vault read", InvalidVault,
/// InvalidPassphrase, Operation "vault key derivation", VaultAuthenticationFailed,
/// IdentityMismatch, Poisoned.
[[nodiscard]] Result<std::unique_ptr<Client>> open_vault(const std::string& directory,
                                                         std::string_view passphrase);

/// As open_vault, with the vault key instead of the passphrase (no key derivation): for tools
/// and tests that unlock vaults by the thousand. Errors as open_vault's, but for those of the
/// passphrase and the derivation; a wrong key is VaultAuthenticationFailed.
[[nodiscard]] Result<std::unique_ptr<Client>> open_vault_with_key(const std::string& directory,
                                                                  BytesView vault_key);

/// Creates the identity `handle` with a new vault in `directory` sealed under `passphrase`: a new
/// Ed25519 signature key pair, the identity's first key package, and a first checkpoint. Checks in
/// order: the handle (InvalidHandle), the directory lock (its errors), an existing vault.tovir
/// (VaultExists), the passphrase (InvalidPassphrase), key derivation (Operation "vault key
/// derivation"), the key package (Operation "key package"), the checkpoint (its errors). On
/// failure the lock is released and all key material is wiped.
[[nodiscard]] Result<std::unique_ptr<Client>> create_vault(std::string_view handle,
                                                           const std::string& directory,
                                                           std::string_view passphrase);

/// Checks that `plaintext` is a snapshot that opening would accept: it parses, passes the
/// snapshot rules, its storage holds the signature key pair and every group it names, and each
/// group has exactly the two expected members. Errors as open_vault's after unsealing.
[[nodiscard]] Result<void> check_openable(std::string_view plaintext);

}  // namespace tovir
