#pragma once
// Eight-byte-at-a-time tests for scanning text: a word is loaded once and each test flags the
// bytes of interest by setting their high bit (standard SWAR tricks), so runs of plain ASCII are
// skipped without a branch per byte.

#include <cstdint>
#include <cstring>

namespace tovir::words {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ull;

/// The eight bytes at `p` (any alignment).
inline std::uint64_t load(const void* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

/// Nonzero when a byte of `v` is 0x80 or above.
constexpr std::uint64_t non_ascii(std::uint64_t v) noexcept { return v & kHigh; }

/// Nonzero when a byte of `v` is one that a JSON string literal cannot hold as it is: a control
/// character (below 0x20), a quotation mark or a reverse solidus. Bytes of 0x80 and above are
/// never flagged.
constexpr std::uint64_t json_special(std::uint64_t v) noexcept {
  constexpr std::uint64_t kSpace = 0x20 * kOnes;
  constexpr std::uint64_t kQuote = 0x22 * kOnes;
  constexpr std::uint64_t kBackslash = 0x5C * kOnes;
  const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // `& ~v` keeps a high-bit byte from tripping the subtraction.
  const std::uint64_t below_space = (v - kSpace) & ~v & kHigh;
  return below_space | has_zero(v ^ kQuote) | has_zero(v ^ kBackslash);
}

}  // namespace tovir::words
