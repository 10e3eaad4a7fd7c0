#pragma once
// SHA-256, for every module that names things by their hash: fingerprints, frame ids, MLS.

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/secure.hpp"

namespace tovir::crypto {

inline constexpr std::size_t kSha256Length = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Length>;

/// SHA-256 of `data`.
Sha256Digest sha256(BytesView data) noexcept;

/// SHA-256 over data given in pieces.
class Sha256 {
 public:
  Sha256() noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  Sha256& update(BytesView data) noexcept;
  /// The digest of everything given so far; the object is not used afterwards.
  Sha256Digest finish() noexcept;

 private:
  // libsodium's state, kept as bytes so that this header does not need sodium.h.
  static constexpr std::size_t kStateSize = 104;
  alignas(8) std::array<std::uint8_t, kStateSize> state_{};
};

}  // namespace tovir::crypto
