#pragma once
// The unlocked vault: the only object through which the worker reads or changes the user's
// state. One Client holds the snapshot, the MLS provider with its storage, the loaded group of
// the current conversation, the signature key pair, the directory lock and the vault key.
//
// Anyone may read a Client; only a Transaction (transaction.hpp) changes it. A failed checkpoint
// or roll-back poisons it for good: the only way out is to release it and open the vault again,
// which starts from the last vault written successfully.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/core_error.hpp"
#include "common/secure.hpp"
#include "mls/mls.hpp"
#include "unlocked/snapshot.hpp"
#include "vault/directory_lock.hpp"
#include "vault/vault_key.hpp"

namespace tovir {

class Client {
 public:
  /// Everything an unlocked vault holds. Members are released in the reverse of this order: the
  /// provider and its storage, the signature key pair (wiped), the group, the snapshot (its
  /// recovery seed and texts wiped), the vault path, the lock file (which frees the directory),
  /// the salt, and last the vault key (wiped).
  struct Parts {
    /// Takes the vault directory for a vault being opened or created: its lock (the lock's
    /// errors are returned), then removes what an interrupted write left behind there, and
    /// sets `vault_path`.
    [[nodiscard]] Result<void> take_directory(const std::string& directory);

    SecretBytes vault_key;
    vault::Salt salt{};
    vault::DirectoryLock lock;
    std::string vault_path;  // the vault directory joined with vault.tovir
    Snapshot snapshot;
    std::optional<mls::Group> group;  // present exactly when the current conversation is paired
    mls::SignatureKeyPair signer;
    std::unique_ptr<mls::Provider> provider;
  };

  /// A client over `parts`. `committed` is the snapshot JSON that `parts` was read from (empty
  /// for a vault not yet written): the state an operation that does not fit is undone to.
  Client(Parts parts, SecretString committed) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  const Snapshot& snapshot() const noexcept { return parts_.snapshot; }
  /// The current conversation (its peer is empty when there is none).
  const Conversation& current() const noexcept { return parts_.snapshot.current; }
  /// True when the current conversation is paired (its group is loaded).
  bool paired() const noexcept { return parts_.group.has_value(); }
  const std::optional<mls::Group>& group() const noexcept { return parts_.group; }
  const mls::Provider& provider() const noexcept { return *parts_.provider; }
  const mls::SignatureKeyPair& signer() const noexcept { return parts_.signer; }
  bool poisoned() const noexcept { return poisoned_; }
  /// The length of the snapshot JSON last written (or read when the vault was opened).
  std::size_t committed_size() const noexcept { return committed_.size(); }

  /// Fails with Poisoned when the client is poisoned; every operation that only reads starts
  /// with it (state-changing ones start with Transaction::begin, which checks the same).
  [[nodiscard]] Result<void> check_not_poisoned() const;

 private:
  friend class Transaction;

  /// Writes the whole state to vault.tovir: brings the schema up to date, drops the private keys
  /// of key packages no longer on offer, refreshes `storage` from the provider, writes the JSON,
  /// seals it and replaces the file. A state whose JSON would exceed kMaxSnapshotLength is not
  /// written: the client goes back to the last committed state and the result is
  /// CapacityReached. Any other failure poisons the client.
  [[nodiscard]] Result<void> checkpoint();
  /// Throws away every MLS change since the last checkpoint: refills the storage from
  /// `snapshot.storage` and reloads the current group. Touches no other field and writes
  /// nothing. A failure poisons the client and is reported as Poisoned.
  [[nodiscard]] Result<void> restore_committed();
  /// Throws away every change since the last checkpoint, in the snapshot and in the MLS state.
  [[nodiscard]] Result<void> restore_snapshot();

  Parts parts_;
  SecretString committed_;
  bool poisoned_ = false;
};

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

/// Checks that `plaintext` is a snapshot that opening would accept: it parses, passes the
/// snapshot rules, its storage holds the signature key pair and every group it names, and each
/// group has exactly the two expected members. Errors as open_vault's after unsealing.
[[nodiscard]] Result<void> check_openable(std::string_view plaintext);

/// The member check: a suite-1 group with exactly two members, one holding a basic credential
/// with `own_handle` and `own_public`, the other one with `peer_handle` and `peer_public`.
[[nodiscard]] Result<void> check_members(const mls::Group& group, std::string_view own_handle,
                                         BytesView own_public, std::string_view peer_handle,
                                         BytesView peer_public);

/// The current wall-clock time for MLS lifetimes, in seconds since the Unix epoch.
std::uint64_t now_seconds() noexcept;

}  // namespace tovir
