#pragma once
// The PSK secret that feeds the key schedule, chained from the pre-shared keys an epoch uses.
//
// Part of the conformance library, which the tests and the published test vectors link and the
// worker does not: the worker holds no pre-shared keys and refuses a Welcome that needs one, so
// its key schedule always runs with the all-zero PSK secret.

#include <cstddef>
#include <span>

#include "common/secure.hpp"
#include "mls/error.hpp"
#include "mls/psk.hpp"

namespace tovir::mls {

/// A PSK with its identifier, as it enters the PSK secret.
struct ResolvedPsk {
  PreSharedKeyId id;
  SecretBytes secret;
};

/// The largest number of PSKs one epoch can combine (the count is a 16-bit field).
inline constexpr std::size_t kMaxPsks = 0xffff;

/// Chains the PSKs in order into the PSK secret: each PSK is extracted, expanded with its
/// PSKLabel{id, index, count} under "derived psk", and extracted together with the secret so far.
/// No PSKs give the zero secret. TooLarge for more than kMaxPsks PSKs.
[[nodiscard]] Expected<SecretBytes> derive_psk_secret(std::span<const ResolvedPsk> psks);

}  // namespace tovir::mls
