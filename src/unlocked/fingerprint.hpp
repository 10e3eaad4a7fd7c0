#pragma once
// The identity fingerprint users compare out of band.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/secure.hpp"

namespace tovir {

/// Domain separation label hashed in front of the key (followed by one zero byte).
inline constexpr std::string_view kIdentityLabel = "tovir identity v1";
inline constexpr std::size_t kFingerprintLength = 64;

/// SHA-256 of "tovir identity v1" || 0x00 || `public_key`, as 64 lower-case hexadecimal
/// characters without separators. Accepts any input, the empty one included; cannot fail.
std::string fingerprint(BytesView public_key);

}  // namespace tovir
