#include "support/data_dir.hpp"

namespace tovir::testing {

const std::string& test_data_dir() {
  static const std::string dir = TOVIR_TEST_DATA_DIR;
  return dir;
}

}  // namespace tovir::testing
