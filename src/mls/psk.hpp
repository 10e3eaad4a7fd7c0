#pragma once
// Pre-shared key identifiers, as PreSharedKey proposals and the group secrets of a Welcome carry
// them.
//
// The worker holds no pre-shared keys and refuses a Welcome that needs one, so its key schedule
// always runs with the all-zero PSK secret; deriving the PSK secret from a list of PSKs lives in
// the conformance library (mls/conformance/psk_secret.hpp).

#include <cstdint>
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

}  // namespace tovir::mls
