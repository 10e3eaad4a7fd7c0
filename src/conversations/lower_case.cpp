#include "conversations/lower_case.hpp"

#include <cstdint>
#include <cstring>

#include "common/byte_words.hpp"
#include "lower_case_table.hpp"  // generated at build time from the Unicode Character Database

namespace tovir::conversations {

namespace {

namespace table = case_table;

// Lower-cases eight ASCII bytes at once: a byte gains 0x20 when it lies in 'A'..'Z'. Adding
// 0x80 - 'A' sets a byte's high bit when it is 'A' or above, adding 0x80 - 'Z' - 1 when it is
// above 'Z'; no byte carries into the next because all are below 0x80.
std::uint64_t ascii_lower(std::uint64_t v) noexcept {
  const std::uint64_t at_least_a = v + (0x80 - 'A') * words::kOnes;
  const std::uint64_t above_z = v + (0x80 - 'Z' - 1) * words::kOnes;
  const std::uint64_t upper = (at_least_a ^ above_z) & words::kHigh;
  return v | (upper >> 2);
}

// Decodes the well-formed sequence whose lead byte `s[0]` is 0x80 or above; returns its length.
std::size_t decode(const unsigned char* s, char32_t& cp) noexcept {
  const unsigned char c = s[0];
  if (c < 0xE0) {
    cp = static_cast<char32_t>((c & 0x1F) << 6 | (s[1] & 0x3F));
    return 2;
  }
  if (c < 0xF0) {
    cp = static_cast<char32_t>((c & 0x0F) << 12 | (s[1] & 0x3F) << 6 | (s[2] & 0x3F));
    return 3;
  }
  cp = static_cast<char32_t>((c & 0x07) << 18 | (s[1] & 0x3F) << 12 | (s[2] & 0x3F) << 6 |
                             (s[3] & 0x3F));
  return 4;
}

// Decodes any well-formed sequence at `s`, ASCII included.
std::size_t decode_any(const unsigned char* s, char32_t& cp) noexcept {
  if (s[0] < 0x80) {
    cp = s[0];
    return 1;
  }
  return decode(s, cp);
}

// Writes `cp` as UTF-8 at `out`; returns the number of bytes written.
std::size_t encode(char32_t cp, char* out) noexcept {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Whether the nearest character in one direction that is not case-ignorable is cased. A
// character that is both cased and case-ignorable is skipped like any case-ignorable one.
bool cased_before(const unsigned char* begin, const unsigned char* at) noexcept {
  while (at != begin) {
    // Back to the lead byte of the previous character (the text is well-formed).
    const unsigned char* p = at - 1;
    while ((*p & 0xC0) == 0x80) {
      --p;
    }
    char32_t cp = 0;
    decode_any(p, cp);
    const std::uint8_t flags = table::lookup(cp).flags;
    if ((flags & table::kCaseIgnorable) == 0) return (flags & table::kCased) != 0;
    at = p;
  }
  return false;
}

bool cased_after(const unsigned char* at, const unsigned char* end) noexcept {
  while (at != end) {
    char32_t cp = 0;
    const std::size_t len = decode_any(at, cp);
    const std::uint8_t flags = table::lookup(cp).flags;
    if ((flags & table::kCaseIgnorable) == 0) return (flags & table::kCased) != 0;
    at += len;
  }
  return false;
}

std::size_t write_expansion(std::uint16_t index, char* out) noexcept {
  const std::size_t begin = table::kExpansionOffsets[index];
  const std::size_t len = table::kExpansionOffsets[index + 1] - begin;
  std::memcpy(out, table::kExpansionText + begin, len);
  return len;
}

// Writes the lower-case form of `text` at `out`, which has room for the largest growth there
// is; returns the number of bytes written.
std::size_t lower_into(std::string_view text, char* out) noexcept {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  const unsigned char* s = begin;
  char* o = out;
  while (s != end) {
    // Runs of ASCII eight bytes at a time.
    while (end - s >= 8) {
      const std::uint64_t v = words::load(s);
      if (words::non_ascii(v) != 0) break;
      const std::uint64_t lowered = ascii_lower(v);
      std::memcpy(o, &lowered, sizeof lowered);
      s += 8;
      o += 8;
    }
    if (s == end) break;
    const unsigned char c = *s;
    if (c < 0x80) {
      *o++ = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
      ++s;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decode(s, cp);
    const table::Entry& e = table::lookup(cp);
    if ((e.flags & (table::kExpands | table::kFinalSigma)) != 0) [[unlikely]] {
      // A final sigma: preceded by a cased character and not followed by one, case-ignorable
      // characters skipped either way, within the whole text.
      if ((e.flags & table::kExpands) != 0 ||
          (cased_before(begin, s) && !cased_after(s + len, end))) {
        o += write_expansion(e.expansion, o);
      } else {
        o += encode(static_cast<char32_t>(static_cast<std::int32_t>(cp) + e.delta), o);
      }
    } else if (e.delta == 0) {
      // Copied byte by byte: a call to memcpy would cost more than these few bytes.
      o[0] = static_cast<char>(s[0]);
      o[1] = static_cast<char>(s[1]);
      if (len > 2) o[2] = static_cast<char>(s[2]);
      if (len > 3) o[3] = static_cast<char>(s[3]);
      o += len;
    } else {
      o += encode(static_cast<char32_t>(static_cast<std::int32_t>(cp) + e.delta), o);
    }
    s += len;
  }
  return static_cast<std::size_t>(o - out);
}

}  // namespace

void to_lower_case(std::string_view text, SecretString& out) {
  // Room for the largest growth any character's mapping has (U+0130 "İ", two bytes, becomes
  // "i\u0307", three bytes); the table generator checks the bound. Growing the buffer hands the
  // old one back to the wiping allocator, and the bytes past the result stay inside `out`.
  const std::size_t room = text.size() / table::kGrowthDen * table::kGrowthNum +
                           (text.size() % table::kGrowthDen) * table::kGrowthNum;
  out.resize_and_overwrite(
      room, [&](char* buffer, std::size_t) noexcept { return lower_into(text, buffer); });
}

}  // namespace tovir::conversations
