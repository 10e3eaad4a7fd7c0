#pragma once
// The clocks: a monotonic one for time-outs and the idle lock, and the wall clock for MLS
// lifetimes. Tests can stand in for both (set_clock_source), so that time-dependent behaviour is
// checked without waiting.

#include <cstdint>

namespace tovir::platform {

/// Milliseconds of a monotonic clock (arbitrary origin, never goes back).
std::int64_t monotonic_ms() noexcept;

/// Seconds since the Unix epoch by the system's wall clock.
std::uint64_t unix_seconds() noexcept;

/// A replacement for the system clocks.
class ClockSource {
 public:
  virtual ~ClockSource() = default;
  virtual std::int64_t monotonic_ms() noexcept = 0;
  virtual std::uint64_t unix_seconds() noexcept = 0;
};

/// Makes every clock reading in the process come from `source` until it is called again; null
/// restores the system clocks. For tests: the caller keeps `source` alive meanwhile and sets it
/// while no other thread reads the clocks.
void set_clock_source(ClockSource* source) noexcept;

}  // namespace tovir::platform
