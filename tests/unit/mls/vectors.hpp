#pragma once
// Loading of the published test vectors under tests/data.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/hex.hpp"
#include "common/secure.hpp"

namespace tovir::mls::test {

/// The parsed JSON file at `relative_path` below the test data folder; fails the test when it is
/// missing or malformed.
inline nlohmann::json load_vectors(const std::string& relative_path) {
  const std::string path = std::string(TOVIR_TEST_DATA_DIR) + "/" + relative_path;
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

/// Lower-case hex of any byte container, for readable comparisons.
inline std::string hex_of(BytesView bytes) { return to_hex(bytes); }

}  // namespace tovir::mls::test
