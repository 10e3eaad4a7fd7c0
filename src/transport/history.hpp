#pragma once
// Deleting the local message history of the current conversation.

#include "unlocked/client.hpp"

namespace tovir::transport {

/// Erases the current conversation's history on this device: texts are wiped and text frames
/// still in the outbox are dropped; receipt frames stay. Late receipts for the deleted texts are
/// accepted all the same (receive_event), so no ids are kept for them: `deleted_sent` is emptied
/// (older versions filled it), and the records of received frames are brought within their
/// budget. Nothing is sent to the peer. Errors: Poisoned; checkpoint errors.
[[nodiscard]] Result<void> delete_local_history(Client& client);

}  // namespace tovir::transport
