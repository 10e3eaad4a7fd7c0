#pragma once
// The user's recovery seed and own identity epoch.

#include <cstdint>
#include <string_view>

#include "unlocked/client.hpp"
#include "unlocked/read_only.hpp"

namespace tovir::pairing {

/// Stores `seed` (exactly 64 characters 0-9, a-f) with the own epoch `epoch`. Once a seed is
/// stored it can only be confirmed with the same value (the epoch is updated then).
/// Errors: Poisoned; InvalidMessage for a malformed seed or one that differs from the stored one;
/// checkpoint errors.
[[nodiscard]] Result<void> store_recovery_seed(Client& client, std::string_view seed, std::uint64_t epoch);

/// A copy of the stored seed (empty when none).
[[nodiscard]] SecretString recovery_seed(const ReadOnly& vault);

}  // namespace tovir::pairing
