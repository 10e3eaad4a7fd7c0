#pragma once
// The monotonic clock.

#include <cstdint>

namespace tovir::platform {

/// Milliseconds of a monotonic clock (arbitrary origin, never goes back).
std::int64_t monotonic_ms() noexcept;

/// Seconds since the Unix epoch by the system's wall clock.
std::uint64_t unix_seconds() noexcept;

}  // namespace tovir::platform
