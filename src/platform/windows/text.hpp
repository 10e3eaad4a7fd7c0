#pragma once
// UTF-8 and UTF-16 at the boundary to the Windows API, which takes and gives text as UTF-16.
// Conversions are strict: malformed UTF-8 and unpaired surrogates are refused, never replaced.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace tovir::platform::windows {

/// Appends `text` (well-formed UTF-8) to `out` as UTF-16; false, with `out` unchanged in length,
/// when `text` is not well-formed.
template <class WideString>
bool append_utf16(std::string_view text, WideString& out) {
  if (!is_valid_utf8(text)) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::uint32_t c = s[i];
    std::size_t length = 1;
    if (c >= 0xF0) {
      c &= 0x07;
      length = 4;
    } else if (c >= 0xE0) {
      c &= 0x0F;
      length = 3;
    } else if (c >= 0xC0) {
      c &= 0x1F;
      length = 2;
    }
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (s[i + k] & 0x3F);
    i += length;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return true;
}

/// Appends `text` (UTF-16) to `out` as UTF-8; false when `text` holds an unpaired surrogate (what
/// was appended before it stays).
template <class String>
bool append_utf8(std::wstring_view text, String& out) {
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t c = static_cast<std::uint16_t>(text[i]);
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (c >= 0xDC00 || i + 1 == n) return false;
      const std::uint32_t low = static_cast<std::uint16_t>(text[i + 1]);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

/// `text` as UTF-16, or nothing when it is not well-formed UTF-8.
inline std::optional<std::wstring> to_utf16(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  if (!append_utf16(text, out)) return std::nullopt;
  return out;
}

/// `text` as UTF-8, or nothing when it holds an unpaired surrogate.
inline std::optional<std::string> to_utf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  if (!append_utf8(text, out)) return std::nullopt;
  return out;
}

}  // namespace tovir::platform::windows
