#pragma once
// Loading of the published test vectors under tests/data.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/hex.hpp"
#include "common/secure.hpp"
#include "mls/cipher_suite.hpp"
#include "support/data_dir.hpp"

namespace tovir::mls::testing {

/// The parsed JSON file at `relative_path` below the test data folder; fails the test when it is
/// missing or malformed.
inline nlohmann::json load_vectors(const std::string& relative_path) {
  const std::string path = tovir::testing::test_data_dir() + "/" + relative_path;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(doc.is_discarded()) << "malformed JSON in " << path;
  return doc;
}

/// The bytes of a hexadecimal string field; fails the test when it is not valid hex.
inline Bytes hex(const nlohmann::json& value) {
  const auto bytes = from_hex(value.get<std::string>());
  EXPECT_TRUE(bytes.has_value()) << "bad hex: " << value;
  return bytes.value_or(Bytes{});
}

/// A string field's text.
inline std::string text(const nlohmann::json& value) {
  return value.get<std::string>();
}

/// Runs `check` on every entry of a vector file whose entries are per cipher suite; every entry
/// must be for our suite (the files under tests/data hold only those). Each entry's failures are
/// traced with the file name and index; a fatal failure ends only that entry.
template <class Check>
void for_each_entry(const std::string& relative_path, Check&& check) {
  const auto doc = load_vectors(relative_path);
  ASSERT_FALSE(doc.empty());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    SCOPED_TRACE(relative_path + " entry " + std::to_string(i));
    const nlohmann::json& e = doc[i];
    ASSERT_EQ(e["cipher_suite"].get<int>(), kCipherSuiteId);
    check(e);
  }
}

/// Lower-case hex of any byte container, for readable comparisons.
inline std::string hex_of(BytesView bytes) {
  return to_hex(bytes);
}

}  // namespace tovir::mls::testing
