#pragma once

#include <string>

namespace tovir::testing {

/// The folder of the tests' data files (MLS test vectors, golden vaults, fuzz inputs) in the
/// source tree. Kept out of the compile flags of the test files themselves: a clone-specific path
/// there would make every test object a compiler-cache miss in another clone.
const std::string& test_data_dir();

}  // namespace tovir::testing
