#pragma once
// Helpers shared by the vault tests (the temporary directories are those of every test).

#include <ostream>

#include "common/core_error.hpp"
#include "support/temp_dir.hpp"

namespace tovir {
/// Shows errors in test failures as the protocol's error text.
inline void PrintTo(const CoreError& e, std::ostream* os) {
  *os << e.to_text();
}
}  // namespace tovir
