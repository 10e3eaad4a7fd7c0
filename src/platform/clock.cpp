#include "platform/clock.hpp"

#include <time.h>

#include <atomic>

namespace tovir::platform {

namespace {
std::atomic<ClockSource*> g_source{nullptr};
}  // namespace

std::int64_t monotonic_ms() noexcept {
  if (ClockSource* source = g_source.load(std::memory_order_acquire)) [[unlikely]] {
    return source->monotonic_ms();
  }
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::uint64_t unix_seconds() noexcept {
  if (ClockSource* source = g_source.load(std::memory_order_acquire)) [[unlikely]] {
    return source->unix_seconds();
  }
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(ts.tv_sec);
}

void set_clock_source(ClockSource* source) noexcept {
  g_source.store(source, std::memory_order_release);
}

}  // namespace tovir::platform
