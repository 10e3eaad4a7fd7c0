#pragma once
// The monotonic clock.

#include <cstdint>

namespace tovir::platform {

/// Milliseconds of a monotonic clock (arbitrary origin, never goes back).
std::int64_t monotonic_ms() noexcept;

}  // namespace tovir::platform
