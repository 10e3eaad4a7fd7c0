#pragma once
// Searching the message history of every conversation.

#include <string_view>

#include "common/json_value.hpp"
#include "unlocked/client.hpp"

namespace tovir::conversations {

inline constexpr std::size_t kMaxQueryCharacters = 120;
inline constexpr std::size_t kMaxSearchHits = 100;

/// The messages whose text contains `query`, ignoring letter case (full Unicode lower-case
/// mapping) and white space around the query: {"messages":[{"id","own","peer","text"}...]}, at
/// most 100 hits, parked conversations in stored order first, then the current one, newest first
/// within each. Reads only. Errors: Poisoned; InvalidMessage for a query over 120 characters.
[[nodiscard]] Result<json::Value> search(const Client& client, std::string_view query);

}  // namespace tovir::conversations
