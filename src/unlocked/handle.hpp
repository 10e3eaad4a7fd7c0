#pragma once
// Handles: the names of the user and of peers, and the three ways they are compared.

#include <cstddef>
#include <string>
#include <string_view>

namespace tovir {

/// A handle is a name of 3 to 20 bytes from A-Z, a-z, 0-9 and '_', optionally followed by one
/// '#' and a tag of 3 to 6 ASCII digits that does not begin with '0'.
inline constexpr std::size_t kHandleNameMinLength = 3;
inline constexpr std::size_t kHandleNameMaxLength = 20;
inline constexpr std::size_t kHandleTagMinLength = 3;
inline constexpr std::size_t kHandleTagMaxLength = 6;
inline constexpr char kHandleTagSeparator = '#';

/// True when `handle` follows the rule above, judged byte by byte (so any non-ASCII byte makes
/// it invalid). Handles are case-preserving: upper-case letters are valid.
bool valid_handle(std::string_view handle) noexcept;

/// Handles compared as exact bytes.
bool same_handle_exact(std::string_view a, std::string_view b) noexcept;

/// Handles compared with ASCII letters folded to lower case byte by byte; lengths must match.
/// No other byte is folded.
bool same_handle_ignoring_case(std::string_view a, std::string_view b) noexcept;

/// The handle with ASCII A-Z lowered to a-z and every other byte unchanged; the key for sets of
/// peers and for ordering conversations.
std::string lower_case_handle(std::string_view handle);

}  // namespace tovir
