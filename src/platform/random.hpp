#pragma once
// The operating system's cryptographic random generator. Tests can stand in for it
// (set_random_source), so that a simulation replays the same keys, nonces and frames from a seed.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tovir::platform {

/// Fills `out` with cryptographically secure random bytes from the kernel (small requests come
/// from a per-thread buffer of kernel random bytes). The generator failing is treated as
/// unrecoverable: the process aborts rather than continue with predictable keys or nonces.
void random_bytes(std::span<std::uint8_t> out) noexcept;

/// A replacement for the system's generator.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) noexcept = 0;
};

/// Makes every random draw in the process come from `source` until it is called again; null
/// restores the system's generator. For tests only: whatever `source` yields becomes keys and
/// nonces. The caller keeps `source` alive meanwhile and sets it while no other thread draws.
void set_random_source(RandomSource* source) noexcept;

}  // namespace tovir::platform
