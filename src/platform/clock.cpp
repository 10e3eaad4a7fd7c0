#include "platform/clock.hpp"

#include <atomic>

#include "platform/system_clock.hpp"

namespace tovir::platform {

namespace {
std::atomic<ClockSource*> g_source{nullptr};
}  // namespace

std::int64_t monotonic_ms() noexcept {
  if (ClockSource* source = g_source.load(std::memory_order_acquire)) [[unlikely]] {
    return source->monotonic_ms();
  }
  return detail::system_monotonic_ms();
}

std::uint64_t unix_seconds() noexcept {
  if (ClockSource* source = g_source.load(std::memory_order_acquire)) [[unlikely]] {
    return source->unix_seconds();
  }
  return detail::system_unix_seconds();
}

void set_clock_source(ClockSource* source) noexcept {
  g_source.store(source, std::memory_order_release);
}

}  // namespace tovir::platform
