#pragma once
// The operating system's random generator, behind the replaceable one of random.hpp. Each
// operating system's folder implements it.

#include <cstdint>
#include <span>

namespace tovir::platform::detail {

void system_random_bytes(std::span<std::uint8_t> out) noexcept;

}  // namespace tovir::platform::detail
