#pragma once
// Lower-case hexadecimal text of bytes, and its strict inverse.

#include <optional>
#include <string>
#include <string_view>

#include "common/secure.hpp"

namespace tovir {

/// Two lower-case digits per byte, no separators.
std::string to_hex(BytesView bytes);

/// Parses an even number of hexadecimal digits (either case); nullopt on anything else.
std::optional<Bytes> from_hex(std::string_view text);

/// True when `text` is exactly `length` characters of 0-9 and a-f (no upper case).
bool is_lower_hex(std::string_view text, std::size_t length) noexcept;

}  // namespace tovir
