#pragma once
// Full Unicode lower-case mapping of UTF-8 text (root locale, with context-sensitive mappings
// such as the final sigma), for case-insensitive search.

#include <string_view>

#include "common/secure.hpp"

namespace tovir::conversations {

/// Replaces `out` with the lower-case form of well-formed UTF-8 `text`. The conversion runs in
/// buffers owned by `out`, so message texts never land in memory that is freed unwiped.
void to_lower_case(std::string_view text, SecretString& out);

}  // namespace tovir::conversations
