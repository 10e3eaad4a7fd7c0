#pragma once
// The operating system's cryptographic random generator.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tovir::platform {

/// Fills `out` with cryptographically secure random bytes from the kernel (small requests come
/// from a per-thread buffer of kernel random bytes). The generator failing is treated as
/// unrecoverable: the process aborts rather than continue with predictable keys or nonces.
void random_bytes(std::span<std::uint8_t> out) noexcept;

}  // namespace tovir::platform
