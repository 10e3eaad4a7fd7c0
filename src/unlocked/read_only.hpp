#pragma once
// The one way to read a Client for an operation that changes nothing. Such operations take a
// ReadOnly instead of the Client, and a ReadOnly is only had from a Client that is not poisoned:
//
//   auto view = ReadOnly::begin(client);   // Poisoned when the client is poisoned
//   if (!view) return fail(view.error());
//   return status(*view);

#include "common/core_error.hpp"
#include "unlocked/client.hpp"

namespace tovir {

class [[nodiscard]] ReadOnly {
 public:
  /// A view of `client`, which must outlive it. Errors: Poisoned.
  [[nodiscard]] static Result<ReadOnly> begin(const Client& client) {
    if (client.poisoned()) return fail(ErrorKind::Poisoned);
    return ReadOnly(client);
  }

  const Client& client() const noexcept { return *client_; }
  const Snapshot& snapshot() const noexcept { return client_->snapshot(); }
  const Conversation& current() const noexcept { return client_->current(); }
  bool paired() const noexcept { return client_->paired(); }

 private:
  explicit ReadOnly(const Client& client) noexcept : client_(&client) {}
  const Client* client_;
};

}  // namespace tovir
