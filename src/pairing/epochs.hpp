#pragma once
// The peer's identity epoch and re-adding a peer whose identity changed.

#include <cstdint>

#include "unlocked/client.hpp"

namespace tovir::pairing {

/// Notes a higher epoch of the current peer: sets `peer_changed` (which stops sending) the first
/// time an epoch above `peer_epoch` is reported; otherwise changes nothing and writes nothing.
[[nodiscard]] Result<void> observe_peer_epoch(Client& client, std::uint64_t epoch);

/// Gives up the current conversation's group so that the peer can be re-added: the group's state
/// is deleted, the history archived, the queues emptied, and a fresh key package offered.
/// Errors: Poisoned; IdentityMismatch without a selected peer or for an epoch not above
/// `peer_epoch`; Operation "re-add key package" / "re-add encoding" / "retire conversation"
/// (rolled back); Poisoned when the roll-back fails; checkpoint errors. A second call while the
/// re-add is on offer succeeds without change.
[[nodiscard]] Result<void> prepare_readd(Client& client, std::uint64_t epoch);

/// Binds the pairing to `epoch` and clears `peer_changed` and `pending_readd`.
/// Errors: Poisoned; NotPaired without a group; checkpoint errors.
[[nodiscard]] Result<void> bind_peer_epoch(Client& client, std::uint64_t epoch);

}  // namespace tovir::pairing
