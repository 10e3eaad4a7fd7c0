#pragma once
// The one way to change a Client. Every state-changing operation runs as one Transaction:
//
//   auto tx = Transaction::begin(client);      // Poisoned when the client is poisoned
//   if (!tx) return fail(tx.error());
//   ... checks; changes through tx ...
//   if (mls_step_failed) return tx->fail(error);  // MLS changes undone first
//   return tx->commit();                          // the checkpoint
//
// MLS operations change the provider's storage and the loaded group as soon as they run, so a
// failure after one must reload the MLS state of the last checkpoint. The transaction notes
// when the MLS state was handed out for changing and undoes it on failure (or when it is left
// without commit or fail). Snapshot fields are changed only after the MLS steps succeeded, so
// undoing the MLS state is all a failure needs; a commit whose state does not fit the vault is
// undone entirely by the checkpoint.

#include <optional>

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
  /// A transaction left without commit() or fail() undoes its MLS changes.
  ~Transaction();

  const Client& client() const noexcept { return *client_; }
  Snapshot& snapshot() noexcept { return client_->parts_.snapshot; }
  Conversation& current() noexcept { return client_->parts_.snapshot.current; }
  const mls::SignatureKeyPair& signer() const noexcept { return client_->parts_.signer; }

  /// The MLS provider and the current group, for changing: from now on a failure reloads the MLS
  /// state of the last checkpoint.
  mls::Provider& provider() noexcept;
  std::optional<mls::Group>& group() noexcept;

  /// Ends the operation with `error`. When the MLS state may have changed it is reloaded first;
  /// if that fails the client is poisoned and the error is Poisoned.
  [[nodiscard]] std::unexpected<CoreError> fail(CoreError error);
  /// Ends the operation by writing the whole state (see Client::checkpoint).
  [[nodiscard]] Result<void> commit();

 private:
  explicit Transaction(Client& client) noexcept : client_(&client) {}

  Client* client_;
  bool mls_changed_ = false;
  bool done_ = false;
};

}  // namespace tovir
