#include <gtest/gtest.h>

#include "conversations/lower_case.hpp"

namespace tovir::conversations {
namespace {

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

}  // namespace
}  // namespace tovir::conversations
