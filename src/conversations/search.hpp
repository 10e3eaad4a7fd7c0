#pragma once
// Searching the message history of every conversation.

#include <string>
#include <string_view>
#include <vector>

#include "common/secure.hpp"
#include "unlocked/read_only.hpp"

namespace tovir::conversations {

inline constexpr std::size_t kMaxQueryCharacters = 120;
inline constexpr std::size_t kMaxSearchHits = 100;

/// One message that a search found.
struct SearchHit {
  std::string id;    // the message's frame id
  std::string peer;  // of the conversation it belongs to
  bool own = false;
  SecretString text;
};

/// The messages whose text contains `query`, ignoring letter case (full Unicode lower-case
/// mapping) and white space around the query: at most 100 hits, parked conversations in stored
/// order first, then the current one, newest first within each; none for an empty query.
/// Errors: InvalidMessage for a query over 120 characters.
[[nodiscard]] Result<std::vector<SearchHit>> search(const ReadOnly& vault, std::string_view query);

}  // namespace tovir::conversations
