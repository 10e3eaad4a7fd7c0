#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "conversations/lower_case.hpp"

#ifdef TOVIR_HAVE_ICU
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#endif

namespace tovir::conversations {
namespace {

std::string lower(std::string_view text) {
  SecretString out;
  to_lower_case(text, out);
  return std::string(out);
}

// "U+0041 U+03A3" for a failure message.
std::string code_points(std::string_view text) {
  std::string result;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
      cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "%sU+%04X", result.empty() ? "" : " ",
                  static_cast<unsigned>(cp));
    result += buf;
    i += len;
  }
  return result;
}

TEST(LowerCase, FullMappingWithContext) {
  struct Case {
    const char* text;
    const char* lower;
  };
  const Case cases[] = {
      {"HeLLo", "hello"},
      {"", ""},
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},                 // ÉTÉ
      {"\xc4\xb0", "i\xcc\x87"},                                  // İ maps to two characters
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // final sigma
      {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},                   // non-final sigma
      {"\xe1\xba\x9e", "\xc3\x9f"},                               // capital sharp s
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},                   // Deseret, outside the BMP
  };
  for (const auto& c : cases) {
    SecretString out;
    to_lower_case(c.text, out);
    EXPECT_EQ(std::string(out), c.lower) << c.text;
  }
  // The largest growth there is: every İ (two bytes) becomes three bytes.
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "\xc4\xb0";
  SecretString out;
  to_lower_case(many, out);
  EXPECT_EQ(out.size(), 3000u);
}

// Mappings that change the length in UTF-8, and text where ASCII runs (converted eight bytes
// at a time) meet other characters at every offset.
TEST(LowerCase, LengthChangesAndAsciiRuns) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"\xe2\x84\xaa", "k"},                                     // Kelvin sign: three bytes to one
      {"\xe2\x84\xa6", "\xcf\x89"},                              // Ohm sign: three bytes to two
      {"\xc8\xba", "\xe2\xb1\xa5"},                              // Ⱥ: two bytes to three
      {"\xea\x9e\xad", "\xc9\xac"},                              // Ɬ: the delta passes 0x8000
      {"\xf0\x9e\xa4\x80", "\xf0\x9e\xa4\xa2"},                  // Adlam, four bytes
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz"},
      {"@AZ[`az{@AZ[`az{", "@az[`az{@az[`az{"},                  // the bytes around the letters
      {"ABCDEFG\xc3\x89HIJKLMNOP", "abcdefg\xc3\xa9hijklmnop"},  // run broken at byte 7
      {"ABCDEFGH\xc3\x89IJKLMNOP", "abcdefgh\xc3\xa9ijklmnop"},  // at byte 8
      {"\xc3\x89" "ABCDEFGHIJ", "\xc3\xa9" "abcdefghij"},
      {"\xe4\xb8\xad\xe6\x96\x87 Text", "\xe4\xb8\xad\xe6\x96\x87 text"},  // unmapped CJK copied
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower(c.text), c.lower) << code_points(c.text);
  }
  // Every ASCII byte, in runs long enough for the eight-byte path and at every alignment.
  std::string ascii;
  std::string expected;
  for (int c = 0; c < 0x80; ++c) {
    ascii += static_cast<char>(c);
    expected += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
  }
  for (std::size_t shift = 0; shift < 8; ++shift) {
    EXPECT_EQ(lower(ascii.substr(shift)), expected.substr(shift)) << shift;
  }
}

// Greek capital sigma becomes final sigma when preceded by a cased character and not followed
// by one, case-ignorable characters (apostrophe, full stop, combining marks, modifier letters)
// skipped either way. A character that is both cased and case-ignorable (ʰ U+02B0) is skipped
// too, as ICU does.
TEST(LowerCase, FinalSigmaContext) {
  struct Case {
    const char* text;
    const char* lower;
  };
  const Case cases[] = {
      {"\xce\xa3", "\xcf\x83"},                                  // Σ alone
      {"\xce\xa3" "A", "\xcf\x83" "a"},                          // at the start
      {"A\xce\xa3", "a\xcf\x82"},                                // at the end
      {"A\xce\xa3" "A", "a\xcf\x83" "a"},                        // in the middle
      {"A\xce\xa3 A", "a\xcf\x82 a"},                            // at the end of a word
      {"A \xce\xa3", "a \xcf\x83"},                              // a word of its own
      {"\xce\xa3\xce\xa3\xce\xa3", "\xcf\x83\xcf\x83\xcf\x82"},  // each sigma is cased context
      {"A'\xce\xa3", "a'\xcf\x82"},                              // after a case-ignorable
      {"A'.'\xce\xa3", "a'.'\xcf\x82"},                          // after several
      {"'\xce\xa3", "'\xcf\x83"},                                // nothing cased before
      {"A\xce\xa3'", "a\xcf\x82'"},                              // before a case-ignorable
      {"A\xce\xa3'B", "a\xcf\x83'b"},                            // ... and a cased letter
      {"A\xce\xa3\xcc\x81", "a\xcf\x82\xcc\x81"},                // before a combining accent
      {"A\xcc\x81\xce\xa3", "a\xcc\x81\xcf\x82"},                // after one
      {"A\xce\xa3" "1", "a\xcf\x82" "1"},                        // a digit is neither
      {"1\xce\xa3", "1\xcf\x83"},
      {"\xca\xb0\xce\xa3", "\xca\xb0\xcf\x83"},                  // ʰΣ: ʰ is skipped
      {"A\xce\xa3\xca\xb0", "a\xcf\x82\xca\xb0"},                // Σʰ at the end
      {"\xf0\x90\x90\x80\xce\xa3", "\xf0\x90\x90\xa8\xcf\x82"},  // after a four-byte letter
      {"A\xce\xa3\xf0\x90\x90\x80", "a\xcf\x83\xf0\x90\x90\xa8"},
      {"A\xf3\xa0\x84\x80\xce\xa3", "a\xf3\xa0\x84\x80\xcf\x82"},  // after a variation selector
      {"\xc4\xb0\xce\xa3", "i\xcc\x87\xcf\x82"},                 // the original İ is the context
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower(c.text), c.lower) << code_points(c.text);
  }
}

// `out` is reused from text to text during a search: a shorter result must not keep the tail of
// a longer one, and a longer one must grow the buffer.
TEST(LowerCase, ReusedOutputHoldsOnlyTheNewText) {
  SecretString out;
  to_lower_case(std::string(300, 'X') + "\xce\xa3", out);
  EXPECT_EQ(std::string(out), std::string(300, 'x') + "\xcf\x82");
  to_lower_case("AB", out);
  EXPECT_EQ(std::string(out), "ab");
  to_lower_case(std::string(5000, 'Q'), out);
  EXPECT_EQ(std::string(out), std::string(5000, 'q'));
  to_lower_case("", out);
  EXPECT_TRUE(out.empty());
}

#ifdef TOVIR_HAVE_ICU

// ICU's root-locale full lower-case mapping is the reference our table must reproduce.
class LowerCaseMatchesIcu : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    UErrorCode status = U_ZERO_ERROR;
    map_ = ucasemap_open("", 0, &status);
    ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  }
  static void TearDownTestSuite() { ucasemap_close(map_); }

  static std::string icu_lower(std::string_view text) {
    std::string out(text.size() * 3 + 16, '\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map_, out.data(), static_cast<int32_t>(out.size()),
                                           text.data(), static_cast<int32_t>(text.size()),
                                           &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

  static std::string utf8(char32_t cp) {
    char buf[U8_MAX_LENGTH];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, cp);
    return std::string(buf, static_cast<std::size_t>(len));
  }

  static bool is_scalar(char32_t cp) { return cp < 0xD800 || (cp > 0xDFFF && cp <= 0x10FFFF); }

  // Compares our mapping of `text` with ICU's, reporting the first few texts that differ; each
  // test ends by expecting that none did.
  void check(std::string_view text) {
    const std::string ours = lower(text);
    const std::string reference = icu_lower(text);
    if (ours == reference) return;
    if (++differing_ <= 10) {
      ADD_FAILURE() << code_points(text) << ": ours " << code_points(ours) << ", ICU "
                    << code_points(reference);
    }
  }

  std::size_t differing_ = 0;
  static UCaseMap* map_;
};

UCaseMap* LowerCaseMatchesIcu::map_ = nullptr;

TEST_F(LowerCaseMatchesIcu, EveryScalarValueAlone) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (is_scalar(cp)) check(utf8(cp));
  }
  EXPECT_EQ(differing_, 0u);
}

// Every scalar value X just before and just after a sigma, with and without a cased letter on
// the far side, tells cased, case-ignorable, both and neither apart in each direction. Runs of
// case-ignorable characters are tried with every case-ignorable character.
TEST_F(LowerCaseMatchesIcu, FinalSigmaAroundEveryScalarValue) {
  const std::string sigma = "\xce\xa3";
  for (const std::string& text : {sigma, sigma + sigma, "A" + sigma + sigma}) check(text);
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (!is_scalar(cp)) continue;
    const std::string x = utf8(cp);
    check(x + sigma);
    check("A" + x + sigma);
    check("A" + sigma + x);
    check("A" + sigma + x + "B");
    if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASE_IGNORABLE)) {
      check("\xce\xb1" + x + x + sigma);
      check("\xce\xb1" + sigma + x + x);
      check("\xce\xb1" + sigma + x + x + "\xce\xb2");
      check(x + sigma + x);
    }
  }
  EXPECT_EQ(differing_, 0u);
}

// Random strings mixing cased and case-ignorable characters of every UTF-8 length with sigmas,
// İ, ASCII (long enough runs for the eight-byte path) and uncased characters.
TEST_F(LowerCaseMatchesIcu, RandomMixedStrings) {
  std::vector<char32_t> cased;
  std::vector<char32_t> ignorable;
  std::vector<char32_t> neither;
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (!is_scalar(cp)) continue;
    const auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE)) {
      ignorable.push_back(cp);
    } else if (u_hasBinaryProperty(c, UCHAR_CASED)) {
      cased.push_back(cp);
    } else if (u_isdefined(c) && cp % 97 == 0) {
      neither.push_back(cp);
    }
  }
  const std::string specials[] = {
      "\xce\xa3", "\xcf\x83", "\xcf\x82", "\xc4\xb0", " ", "'", ".", "A", "z",
      "ABCDEFGHIJKLMNOPQRSTUVWXYZ@[`{"};

  std::mt19937 random(20240611);
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    const std::size_t parts = 1 + pick(24);
    for (std::size_t p = 0; p < parts; ++p) {
      switch (pick(5)) {
        case 0: text += utf8(cased[pick(cased.size())]); break;
        case 1: text += utf8(ignorable[pick(ignorable.size())]); break;
        case 2: text += utf8(neither[pick(neither.size())]); break;
        default: text += specials[pick(std::size(specials))]; break;
      }
    }
    check(text);
  }
  EXPECT_EQ(differing_, 0u);
}

#endif  // TOVIR_HAVE_ICU

}  // namespace
}  // namespace tovir::conversations
