#include "unlocked/transaction.hpp"

namespace tovir {

Result<Transaction> Transaction::begin(Client& client) {
  if (client.poisoned_) return tovir::fail(ErrorKind::Poisoned);
  return Transaction(client);
}

Transaction::Transaction(Transaction&& other) noexcept
    : client_(other.client_), mls_changed_(other.mls_changed_), done_(other.done_) {
  other.done_ = true;
}

Transaction::~Transaction() {
  if (!done_ && mls_changed_) (void)client_->restore_committed();
}

mls::Provider& Transaction::provider() noexcept {
  mls_changed_ = true;
  return *client_->parts_.provider;
}

std::optional<mls::Group>& Transaction::group() noexcept {
  mls_changed_ = true;
  return client_->parts_.group;
}

std::unexpected<CoreError> Transaction::fail(CoreError error) {
  done_ = true;
  if (mls_changed_ && !client_->restore_committed()) {
    return std::unexpected(tovir::error(ErrorKind::Poisoned));
  }
  return std::unexpected(error);
}

Result<void> Transaction::commit() {
  done_ = true;
  return client_->checkpoint();
}

}  // namespace tovir
