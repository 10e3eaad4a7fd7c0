#pragma once
// UTF-8 checks and character counts.

#include <cstddef>
#include <string_view>

namespace tovir {

/// Length (2 to 4) of the well-formed multi-byte sequence at `s` whose lead byte is 0x80 or
/// above, given `avail` readable bytes; 0 when the sequence is malformed or truncated.
std::size_t utf8_sequence_length(const unsigned char* s, std::size_t avail) noexcept;

/// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values above
/// U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

/// The number of Unicode scalar values in well-formed UTF-8 `text`.
std::size_t count_scalars(std::string_view text) noexcept;

/// `text` without leading and trailing characters of the Unicode White_Space property.
/// `text` must be well-formed UTF-8.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace tovir
