#pragma once
// Pairing the current conversation: inviting a contact from its key package, joining from a
// Welcome, and handing the Welcome out again.

#include <cstdint>
#include <string_view>

#include "unlocked/client.hpp"
#include "unlocked/read_only.hpp"

namespace tovir::pairing {

/// The widest ratchet tree a joined group may have: its two members, and room for blank leaves
/// of members who left before the peer invited us. Wider trees are refused with the Welcome.
inline constexpr std::uint32_t kMaxJoinedTreeLeaves = 4;

/// Creates a two-member group with the contact whose key package is `frame` and whose
/// fingerprint the user confirmed as `expected`; returns the Welcome for the contact.
/// Errors in order: Poisoned, AlreadyPaired, IdentityMismatch (another peer selected),
/// InvalidHandle (the peer is the own handle in any letter case, or differs only in case from
/// another conversation's peer), those of validated_package, IdentityMismatch (fingerprint),
/// Operation "conversation creation" / "conversation invitation" / "invitation commit" (after a
/// roll-back), Poisoned (roll-back failed), checkpoint errors.
[[nodiscard]] Result<Bytes> invite(Client& client, BytesView frame, std::string_view peer,
                     std::string_view expected);

/// Joins the group of the Welcome `frame` from `peer`, whose fingerprint the user confirmed as
/// `expected`, with the key package the current conversation offers. Errors in order: Poisoned,
/// AlreadyPaired, IdentityMismatch (another peer selected), InvalidHandle (peer invalid, the own
/// handle in any letter case, differing only in case from another conversation's peer, or frame
/// over 16384 bytes), RejectedEnvelope (not one complete Welcome message, not addressed to the
/// key package this conversation offers, it cannot be processed, or a field exceeds the bounds of
/// mls/peer_bounds.hpp or its tree kMaxJoinedTreeLeaves), IdentityMismatch (suite, members,
/// credentials, fingerprint); every failure after the Welcome was processed rolls back.
[[nodiscard]] Result<void> join(Client& client, BytesView frame, std::string_view peer, std::string_view expected);

/// The Welcome this side produced when it invited the current peer (empty when none).
[[nodiscard]] Bytes saved_welcome(const ReadOnly& vault);

}  // namespace tovir::pairing
