#pragma once
// The unlocked vault: the only object through which the worker reads or changes the user's
// state. One Client holds the snapshot, the MLS provider with its storage, the loaded group of
// the current conversation, the signature key pair, the directory lock and the vault key.
//
// A Client is built only by unlocking a vault (unlock.hpp: opening one, or creating a new one).
// Operations that only read take a ReadOnly view of it (read_only.hpp), operations that change
// it run as one Transaction (transaction.hpp); both refuse a poisoned Client. A failed checkpoint
// or roll-back poisons it for good: the only way out is to release it and open the vault again,
// which starts from the last vault written successfully.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core_error.hpp"
#include "common/secure.hpp"
#include "mls/mls.hpp"
#include "unlocked/snapshot.hpp"
#include "vault/directory_lock.hpp"
#include "vault/vault_key.hpp"

namespace tovir {

class Client {
 public:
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
  std::size_t committed_size() const noexcept { return committed_size_; }

 private:
  friend class Transaction;
  friend class Unlocking;

  /// Everything an unlocked vault holds. Members are released in the reverse of this order: the
  /// provider and its storage, the signature key pair (wiped), the group, the snapshot (its
  /// recovery seed and texts wiped), the vault path, the lock file (which frees the directory),
  /// the salt, and last the vault key (wiped).
  struct Parts {
    SecretBytes vault_key;
    vault::Salt salt{};
    vault::DirectoryLock lock;
    std::string vault_path;  // the vault directory joined with vault.tovir
    Snapshot snapshot;
    std::optional<mls::Group> group;  // present exactly when the current conversation is paired
    mls::SignatureKeyPair signer;
    std::unique_ptr<mls::Provider> provider;
  };

  /// A client over `parts`, whose snapshot JSON as last written (or read) is `committed_size`
  /// bytes long (0 for a vault not yet written).
  Client(Parts parts, std::size_t committed_size) noexcept;

  /// Writes the whole state to vault.tovir: brings the schema up to date, drops the private keys
  /// of key packages no longer on offer, refreshes `storage` from the provider, writes the JSON,
  /// seals it and replaces the file. A state whose JSON would exceed kMaxSnapshotLength is not
  /// written: the schema and `storage` are put back as they were and the result is
  /// CapacityReached, with the client healthy (the caller undoes the rest, MLS state included).
  /// Any other failure poisons the client.
  [[nodiscard]] Result<void> checkpoint();
  /// Throws away every MLS change since the last checkpoint: refills the storage from
  /// `snapshot.storage` and reloads the current group. Touches no other field and writes
  /// nothing. A failure poisons the client and is reported as Poisoned.
  [[nodiscard]] Result<void> restore_committed();

  /// How fill_storage treats a key given twice: refused with InvalidVault (opening) or the later
  /// pair wins (rolling back).
  enum class Duplicates : bool { Refuse, LaterWins };
  /// Empties the provider's storage and fills it with `entries`. Errors: Poisoned when the
  /// storage's lock is broken; InvalidVault for a duplicate key that is refused.
  [[nodiscard]] static Result<void> fill_storage(mls::Provider& provider,
                                                 const std::vector<mls::StorageEntry>& entries,
                                                 Duplicates duplicates);
  /// Deletes the private keys of every key package that is no longer on offer: one is on offer
  /// while it is the key package of a conversation without a group (the identity's first one
  /// included) and has not expired. Errors: Poisoned.
  [[nodiscard]] static Result<void> retain_offered_key_packages(mls::Provider& provider,
                                                                const Snapshot& snapshot);

  Parts parts_;
  std::size_t committed_size_ = 0;
  bool poisoned_ = false;
};

/// The member check: a suite-1 group with exactly two members, one holding a basic credential
/// with `own_handle` and `own_public`, the other one with `peer_handle` and `peer_public`.
/// Errors: IdentityMismatch.
[[nodiscard]] Result<void> check_members(const mls::Group& group, std::string_view own_handle,
                                         BytesView own_public, std::string_view peer_handle,
                                         BytesView peer_public);

/// The current wall-clock time for MLS lifetimes, in seconds since the Unix epoch.
std::uint64_t now_seconds() noexcept;

}  // namespace tovir
