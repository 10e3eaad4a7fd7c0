#pragma once
// The current conversation and the parked ones: switching between peers, starting a new
// conversation, and the contact request flag.

#include <string_view>

#include "unlocked/client.hpp"

namespace tovir::conversations {

/// Makes the conversation with `peer` current: the current one is parked at the end of the list
/// and the selected one unparked (its group loaded). With `create`, a conversation that does not
/// exist is started with a fresh contact key package.
/// Errors in order: Poisoned; InvalidHandle (invalid handle, or the own handle in any letter
/// case); InvalidVault (the parked group cannot be loaded); NotPaired (no such conversation and
/// not `create`); InvalidHandle (a conversation whose peer differs only in letter case exists);
/// CapacityReached (32 conversations); Operation "contact key package" (rolled back); checkpoint
/// errors. Selecting the current peer again changes and writes nothing.
[[nodiscard]] Result<void> select_conversation(Client& client, std::string_view peer, bool create);

/// Marks that contact with the current, not yet paired peer is requested.
/// Errors: Poisoned; AlreadyPaired when paired or without a peer; checkpoint errors.
[[nodiscard]] Result<void> request_contact(Client& client);

}  // namespace tovir::conversations
