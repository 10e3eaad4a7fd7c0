#pragma once
// The consistency rules a snapshot must meet when a vault is opened.

#include "common/core_error.hpp"
#include "unlocked/snapshot.hpp"

namespace tovir {

/// Checks a freshly read snapshot, failing with `InvalidVault` at the first rule broken, in
/// this order:
///  1. a non-empty peer_handle is a valid handle, not the same handle as `handle` ignoring case;
///  2. the distinct current peer plus the conversations are at most kMaxPeers;
///  3. each conversation, in order: its peer is a valid handle, not the own handle ignoring
///     case, and not equal (after lower-casing) to the current peer or an earlier conversation's;
///     its lists are within the limits; with a group it has no pending re-add; without a group
///     it has a key package, no peer key and is not verified;
///  4. schema is 2 or 3;
///  5. protocol is exactly the protocol label of the running MLS layer;
///  6. handle is a valid handle;
///  7. with a group, peer_handle is a valid handle that differs from handle byte for byte;
///  8. the top-level lists are within the limits;
///  9. recovery_seed is empty or 64 lower-case hexadecimal characters;
/// 10. a pending re-add has no group and a valid peer_handle.
/// The unpaired-fields rule for the current conversation is separate
/// (validate_unpaired_fields), because opening applies it only after checking the MLS storage.
[[nodiscard]] Result<void> validate_snapshot(const Snapshot& snapshot);

/// When the current conversation has no group: key_package must not be empty, peer_public
/// must be empty and peer_verified false. `InvalidVault` otherwise; a snapshot with a group
/// passes.
[[nodiscard]] Result<void> validate_unpaired_fields(const Snapshot& snapshot);

}  // namespace tovir
