#pragma once
// The status summary the front end renders: identity, the current pairing, its history and one
// line per conversation.

#include "common/json_value.hpp"
#include "unlocked/client.hpp"

namespace tovir::conversations {

/// The status object (fifteen members; conversations sorted by lower-cased peer). Reads only.
/// Errors: Poisoned.
[[nodiscard]] Result<json::Value> status(const Client& client);

}  // namespace tovir::conversations
