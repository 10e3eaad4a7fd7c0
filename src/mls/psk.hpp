#pragma once
// Pre-shared key identifiers and the PSK secret that feeds the key schedule.
//
// Reached only by the conformance tests: the worker holds no pre-shared keys and refuses a Welcome
// that needs one, so its key schedule always runs with the all-zero PSK secret. The derivation is
// kept for the published test vectors.

#include <cstdint>
#include <span>
#include <variant>

#include "common/secure.hpp"
#include "mls/error.hpp"

namespace tovir::mls {

enum class PskType : std::uint8_t {
  Reserved = 0,
  External = 1,
  Resumption = 2,
};

enum class ResumptionPskUsage : std::uint8_t {
  Reserved = 0,
  Application = 1,
  Reinit = 2,
  Branch = 3,
};

/// The identifier of a PSK provided by the application.
struct ExternalPskId {
  static constexpr PskType kTag = PskType::External;
  Bytes psk_id;

  static void fields(auto& self, auto& v) { v(self.psk_id); }
  friend bool operator==(const ExternalPskId&, const ExternalPskId&) = default;
};

/// The identifier of a resumption PSK: the resumption_psk of a group's epoch.
struct ResumptionPskId {
  static constexpr PskType kTag = PskType::Resumption;
  ResumptionPskUsage usage = ResumptionPskUsage::Application;
  Bytes psk_group_id;
  std::uint64_t psk_epoch = 0;

  static void fields(auto& self, auto& v) { v(self.usage, self.psk_group_id, self.psk_epoch); }
  friend bool operator==(const ResumptionPskId&, const ResumptionPskId&) = default;
};

/// PreSharedKeyID: the type, the type's identifier, and a fresh nonce.
struct PreSharedKeyId {
  std::variant<ExternalPskId, ResumptionPskId> id;
  Bytes psk_nonce;

  static void fields(auto& self, auto& v) { v(self.id, self.psk_nonce); }
  friend bool operator==(const PreSharedKeyId&, const PreSharedKeyId&) = default;
};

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
