#pragma once
// The unlocked vault: the only object through which the worker reads or changes the user's
// state. One Client holds the snapshot, the MLS provider with its storage, the loaded group of
// the current conversation, the signature key pair, the directory lock and the vault key.
//
// Every operation on a Client (the free functions of pairing, conversations and transport) first
// checks `poisoned`. A failed checkpoint or roll-back sets it, and it is never cleared: the only
// way out is to release the Client and open the vault again, which starts from the last vault
// written successfully.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/core_error.hpp"
#include "common/secure.hpp"
#include "unlocked/snapshot.hpp"
#include "mls/mls.hpp"
#include "vault/directory_lock.hpp"
#include "vault/vault_key.hpp"

namespace tovir {

class Client {
 public:
  Snapshot snapshot;
  std::unique_ptr<mls::Provider> provider;
  std::optional<mls::Group> group;  // present exactly when the current conversation is paired
  mls::SignatureKeyPair signer;
  std::string vault_path;  // the vault directory joined with vault.tovir
  vault::DirectoryLock lock_file;
  vault::Salt salt{};
  SecretBytes vault_key;
  bool poisoned = false;

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  /// Releases in a fixed order: the provider and its storage, the signature key pair (wiped),
  /// the group, the snapshot (its recovery seed and texts wiped), the vault path, the lock file
  /// (which frees the directory), and last the vault key (wiped).
  ~Client();
};

/// Unlocks the vault in `directory` with `passphrase`: takes the directory lock, reads, unseals,
/// parses and validates the snapshot, fills the MLS storage, checks every stored group's members
/// and loads the current group and the signature key pair. Writes nothing. On failure the lock
/// is released and every secret derived so far is wiped.
/// Errors: the lock's errors, Operation "vault open"/"vault read", InvalidVault,
/// InvalidPassphrase, Operation "vault key derivation", VaultAuthenticationFailed,
/// IdentityMismatch, Poisoned.
[[nodiscard]] Result<std::unique_ptr<Client>> open_vault(const std::string& directory, std::string_view passphrase);

/// Writes the whole state to vault.tovir atomically: refreshes `storage` from the provider, writes
/// the snapshot as schema 3, seals it and replaces the file. Any failure sets `poisoned`.
/// Errors: Poisoned, Operation "vault serialization", CapacityReached, and the replacement's
/// Operation errors.
[[nodiscard]] Result<void> checkpoint(Client& client);

/// Throws away every MLS change since the last checkpoint: refills the storage from
/// `snapshot.storage` and reloads the current group. Touches no other field and writes nothing.
/// A failure sets `poisoned` and is reported as Poisoned.
[[nodiscard]] Result<void> restore_committed(Client& client);

/// Rolls back after a failed MLS step and returns the step's error, or Poisoned when the roll-back
/// itself fails.
CoreError roll_back(Client& client, CoreError step_error);

/// The member check: a suite-1 group with exactly two members, one holding a basic credential
/// with `own_handle` and `own_public`, the other one with `peer_handle` and `peer_public`.
[[nodiscard]] Result<void> check_members(const mls::Group& group, std::string_view own_handle, BytesView own_public,
                     std::string_view peer_handle, BytesView peer_public);

/// Fails with Poisoned when the client is poisoned; every operation starts with it.
[[nodiscard]] inline Result<void> check_not_poisoned(const Client& client) {
  if (client.poisoned) return fail(ErrorKind::Poisoned);
  return {};
}

/// The current wall-clock time for MLS lifetimes.
std::uint64_t now_seconds() noexcept;

}  // namespace tovir
