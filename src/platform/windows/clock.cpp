#include "platform/system_clock.hpp"
#include "platform/windows/win32.hpp"

namespace tovir::platform::detail {

namespace {

// Ticks of the performance counter per second; fixed at boot, so it is read once.
std::int64_t counter_frequency() noexcept {
  static const std::int64_t frequency = [] {
    LARGE_INTEGER f{};
    ::QueryPerformanceFrequency(&f);  // never fails on Windows XP and later
    return static_cast<std::int64_t>(f.QuadPart);
  }();
  return frequency;
}

// 100-nanosecond intervals between 1601-01-01 (the FILETIME origin) and 1970-01-01.
constexpr std::uint64_t kUnixEpochInFileTime = 116'444'736'000'000'000ULL;

}  // namespace

std::int64_t system_monotonic_ms() noexcept {
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  const std::int64_t frequency = counter_frequency();
  const std::int64_t ticks = now.QuadPart;
  // Whole seconds and the remainder apart, so that the multiplication cannot overflow.
  return ticks / frequency * 1000 + ticks % frequency * 1000 / frequency;
}

std::uint64_t system_unix_seconds() noexcept {
  FILETIME ft{};
  ::GetSystemTimePreciseAsFileTime(&ft);
  const std::uint64_t intervals =
      (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  if (intervals < kUnixEpochInFileTime) return 0;
  return (intervals - kUnixEpochInFileTime) / 10'000'000;
}

}  // namespace tovir::platform::detail
