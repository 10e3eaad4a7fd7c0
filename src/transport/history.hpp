#pragma once
// Deleting the local message history of the current conversation.

#include "unlocked/client.hpp"

namespace tovir::transport {

/// Erases the current conversation's history on this device: texts are wiped, the ids of own
/// texts are remembered in `deleted_sent` (so late receipts are still accepted), and text frames
/// still in the outbox are dropped; receipt frames stay. Nothing is sent to the peer.
/// Errors: Poisoned; CapacityReached when `deleted_sent` would exceed 1000 ids; checkpoint errors.
[[nodiscard]] Result<void> delete_local_history(Client& client);

}  // namespace tovir::transport
