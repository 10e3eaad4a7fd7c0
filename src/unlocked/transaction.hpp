#pragma once
// The one way to change a Client. Every state-changing operation runs as one Transaction:
//
//   auto tx = Transaction::begin(client);        // Poisoned when the client is poisoned
//   if (!tx) return fail(tx.error());
//   ... checks; changes through tx ...
//   if (step_failed) return tx->abandon(error);  // everything handed out is undone first
//   return tx->commit();                         // the checkpoint
//
// The transaction hands out the parts of the state it may change, and keeps what it needs to
// undo each one as it hands it out: a copy of the current conversation, the previous recovery
// seed, the conversations as they stood before a selection, the whole snapshot for callers that
// change anything, and for the MLS state the storage written by the last checkpoint. A
// transaction that fails, or is left without commit() or abandon(), puts all of it back; so does a
// commit whose state does not fit the vault. The costs stay with what is changed: the common
// operations copy the current conversation at most, and nothing is parsed again.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "common/core_error.hpp"
#include "unlocked/client.hpp"

namespace tovir {

class [[nodiscard]] Transaction {
 public:
  /// Starts an operation on `client`. Errors: Poisoned.
  [[nodiscard]] static Result<Transaction> begin(Client& client);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  /// A transaction left without commit() or abandon() undoes everything it handed out.
  ~Transaction();

  const Client& client() const noexcept { return *client_; }
  const mls::SignatureKeyPair& signer() const noexcept { return client_->parts_.signer; }

  /// The current conversation, for changing.
  Conversation& current();
  /// Stores the recovery seed and the own epoch.
  void set_recovery_seed(std::string_view seed, std::uint64_t own_epoch);
  /// Makes the parked conversation at `index` current, with its group (none when it is not
  /// paired). The current conversation is parked at the end of the list, or dropped when it has
  /// no peer (after identity creation it holds only the identity's first key package).
  void select_parked(std::size_t index, std::optional<mls::Group> group);
  /// Makes `fresh`, a conversation not yet paired, current; the current one is parked or dropped
  /// as by select_parked.
  void select_new(Conversation fresh);
  /// The whole snapshot, for changing anything in it; a copy of all of it is kept, so this is for
  /// tools and tests that build a state, not for the worker's own operations.
  Snapshot& whole_snapshot();

  /// The MLS provider and the current group, for changing.
  mls::Provider& provider() noexcept;
  std::optional<mls::Group>& group() noexcept;

  /// Ends the operation with `error`, after undoing everything handed out. When that fails the
  /// client is poisoned and the error is Poisoned.
  [[nodiscard]] std::unexpected<CoreError> abandon(CoreError error);
  /// Ends the operation by writing the whole state (see Client::checkpoint). When the state does
  /// not fit the vault, everything is undone and the error is CapacityReached.
  [[nodiscard]] Result<void> commit();

 private:
  explicit Transaction(Client& client) noexcept : client_(&client) {}

  // What undoes one change: the current conversation as it was; a selection; the recovery seed
  // and own epoch as they were; the whole snapshot as it was.
  struct Selection {
    std::optional<std::size_t> from;       // where the selected conversation was parked
    bool parked = false;                   // the previous current one went to the list's end
    std::optional<Conversation> dropped;   // or it was dropped
  };
  struct RecoverySeed {
    SecretString seed;
    std::uint64_t own_epoch = 0;
  };
  using Undo = std::variant<Conversation, Selection, RecoverySeed, Snapshot>;

  void select(std::optional<std::size_t> from, Conversation selected,
              std::optional<mls::Group> group);
  // Puts back everything handed out, the snapshot first (the MLS state is reloaded from it).
  [[nodiscard]] bool undo() noexcept;

  Client* client_;
  std::vector<Undo> undo_;  // in the order the changes were handed out
  bool current_kept_ = false;   // the current conversation's copy is in undo_
  bool snapshot_kept_ = false;  // the whole snapshot is in undo_: nothing more is needed
  bool mls_changed_ = false;
  bool done_ = false;
};

}  // namespace tovir
