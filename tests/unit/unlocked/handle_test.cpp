#include "unlocked/handle.hpp"

#include <gtest/gtest.h>

#include <string>

#include "unlocked/fingerprint.hpp"

namespace tovir {
namespace {

TEST(Handle, ValidityRule) {
  struct Case {
    std::string handle;
    bool valid;
  };
  const Case cases[] = {
      {"", false},
      {"ab", false},
      {"abc", true},
      {"Alice_01", true},
      {"ALICE", true},
      {"___", true},
      {std::string(20, 'a'), true},
      {std::string(21, 'a'), false},
      {"al-ice", false},
      {"al ice", false},
      {"alicé", false},     // a multi-byte character
      {"ali\xffx", false},  // not UTF-8 at all
      {std::string("ali\0ce", 6), false},
      {"alice#123", true},
      {"alice#999999", true},
      {"alice#100", true},
      {"alice#12", false},
      {"alice#1234567", false},
      {"alice#0123", false},  // leading zero
      {"alice#000", false},
      {"alice#12a4", false},
      {"alice#", false},       // empty tag
      {"#1234", false},        // empty name
      {"ab#1234", false},      // name too short even with a tag
      {"alice#12#34", false},  // two separators
      {"alice##123", false},
      {"alice#123#", false},
      {"alice#１２３", false},  // full-width digits
      {std::string(20, 'z') + "#123456", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_handle(c.handle), c.valid) << '"' << c.handle << '"';
  }
}

TEST(Handle, ThreeComparisons) {
  EXPECT_TRUE(same_handle_exact("Alice", "Alice"));
  EXPECT_FALSE(same_handle_exact("Alice", "alice"));

  EXPECT_TRUE(same_handle_ignoring_case("Alice#123", "aLICE#123"));
  EXPECT_FALSE(same_handle_ignoring_case("alice", "alice_"));
  EXPECT_FALSE(same_handle_ignoring_case("alice#123", "alice#124"));
  // Only A-Z fold: '@' (0x40) and '`' (0x60) differ by the case bit but are not letters, and
  // non-ASCII bytes are never folded.
  EXPECT_FALSE(same_handle_ignoring_case("a@c", "a`c"));
  EXPECT_FALSE(same_handle_ignoring_case("\xc3\x89", "\xc3\xa9"));  // É and é

  EXPECT_EQ(lower_case_handle("Alice_01#123"), "alice_01#123");
  EXPECT_EQ(lower_case_handle("\xc3\x89[@]"), "\xc3\x89[@]");
  // The ordering key sorts by byte order of the lowered text: '_' (0x5f) after lowering still
  // sorts before letters.
  EXPECT_LT(lower_case_handle("Bob"), lower_case_handle("carol"));
  EXPECT_LT(lower_case_handle("A_b"), lower_case_handle("Aab"));
}

TEST(Fingerprint, IsDomainSeparatedSha256InLowerCaseHex) {
  // Computed independently: python3 -c "import hashlib; print(hashlib.sha256(
  //   b'tovir identity v1\x00' + INPUT).hexdigest())"
  EXPECT_EQ(fingerprint({}), "87c430f52d6729dcf916cbf8c67fe30da168762f7e2d25d1b39279d4f298d60b");
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(i);
  const std::string print = fingerprint(key);
  EXPECT_EQ(print, "1932b08eaaad5dfc1e02b23cb502521f5e1488f9c14ef3c2a83736e645b626ca");
  EXPECT_EQ(fingerprint(key), print);

  for (std::size_t bit = 0; bit < key.size() * 8; bit += 37) {
    Bytes flipped = key;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    const std::string other = fingerprint(flipped);
    EXPECT_NE(other, print) << "bit " << bit;
    EXPECT_EQ(other.size(), kFingerprintLength);
    EXPECT_EQ(other.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

}  // namespace
}  // namespace tovir
