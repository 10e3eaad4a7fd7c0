#pragma once
// The operating system's clocks, behind the replaceable ones of clock.hpp. Each operating system's
// folder implements them.

#include <cstdint>

namespace tovir::platform::detail {

std::int64_t system_monotonic_ms() noexcept;
std::uint64_t system_unix_seconds() noexcept;

}  // namespace tovir::platform::detail
