#include <gtest/gtest.h>

#include "common/utf8.hpp"

namespace tovir {
namespace {

TEST(Utf8, TrimRemovesEveryWhiteSpaceCharacterAtBothEnds) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\r", ""},
      {"\xc2\xa0\xc2\xa0", ""},                         // no-break spaces
      {"\xc2\x85x\xe2\x80\xa8", "x"},                    // NEL, line separator
      {"\xe3\x80\x80hi there\xe2\x80\x8a", "hi there"},  // ideographic space, hair space
      {"\xe1\x9a\x80 a \xe2\x81\x9f", "a"},              // ogham space mark, medium math space
      {" \xe2\x80\x8b ", "\xe2\x80\x8b"},               // zero width space is not White_Space
      {"\xef\xbb\xbf", "\xef\xbb\xbf"},                  // neither is the byte order mark
      {"caf\xc3\xa9 ", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(Utf8, ValidityAndScalarCount) {
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_EQ(count_scalars("caf\xc3\xa9 \xf0\x9f\x98\x80"), 6u);
  for (const char* bad : {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80", "\xff"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace tovir
