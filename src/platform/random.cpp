#include "platform/random.hpp"

#include <atomic>

#include "platform/system_random.hpp"

namespace tovir::platform {

namespace {
std::atomic<RandomSource*> g_source{nullptr};
}  // namespace

void random_bytes(std::span<std::uint8_t> out) noexcept {
  if (RandomSource* source = g_source.load(std::memory_order_acquire)) [[unlikely]] {
    source->fill(out);
    return;
  }
  detail::system_random_bytes(out);
}

void set_random_source(RandomSource* source) noexcept {
  g_source.store(source, std::memory_order_release);
}

}  // namespace tovir::platform
