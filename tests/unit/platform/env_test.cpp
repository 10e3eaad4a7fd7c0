// Taking the token's variable out of the environment (the POSIX side; the Windows one is in
// windows_test.cpp): every entry of the variable goes, and leaves no copy of its name or value.

#ifndef _WIN32

#include "platform/env.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace tovir::platform {
namespace {

bool all_zero(std::string_view bytes) { return bytes.find_first_not_of('\0') == std::string_view::npos; }

TEST(Env, AVariableGivenTwiceIsTakenOnceAndBothEntriesAreWiped) {
  // A process may be started with a variable given twice; the first one counts. Entries of the
  // environment the process was started with live in memory anyone may read through
  // /proc/<pid>/environ, so they are wiped where they stand.
  char first[] = "TOVIR_TEST_TWICE=first-value-0123456789";
  char other[] = "TOVIR_TEST_OTHER=kept";
  char second[] = "TOVIR_TEST_TWICE=second-value-9876543210";
  char* entries[] = {first, other, second, nullptr};
  char** const saved = environ;
  environ = entries;
  auto taken = take_env("TOVIR_TEST_TWICE");
  const bool still_present = env_present("TOVIR_TEST_TWICE");
  const char* kept = std::getenv("TOVIR_TEST_OTHER");
  const std::string kept_value = kept != nullptr ? kept : "";
  environ = saved;

  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, "first-value-0123456789");
  EXPECT_FALSE(still_present);
  EXPECT_EQ(kept_value, "kept");
  EXPECT_TRUE(all_zero(std::string_view(first, sizeof first - 1)));
  EXPECT_TRUE(all_zero(std::string_view(second, sizeof second - 1)));
  EXPECT_EQ(std::string_view(other), "TOVIR_TEST_OTHER=kept");
}

TEST(Env, AValueThatIsNotUtf8IsLeftInPlaceAndReported) {
  char entry[] = "TOVIR_TEST_BAD=\xff\xfe";
  char* entries[] = {entry, nullptr};
  char** const saved = environ;
  environ = entries;
  auto taken = take_env("TOVIR_TEST_BAD");
  const bool still_present = env_present("TOVIR_TEST_BAD");
  auto missing = take_env("TOVIR_TEST_ABSENT");
  environ = saved;
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), EnvError::NotUnicode);
  EXPECT_TRUE(still_present);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), EnvError::NotPresent);
}

}  // namespace
}  // namespace tovir::platform

#endif  // _WIN32
