#pragma once
// Small wire types shared by every MLS structure: the protocol version, the cipher suite
// identifier and extensions.

#include <cstdint>

#include "common/secure.hpp"
#include "mls/cipher_suite.hpp"

namespace tovir::mls {

enum class ProtocolVersion : std::uint16_t {
  Reserved = 0,
  Mls10 = 1,
};

/// The cipher suite identifier on the wire. Only kCipherSuite is implemented; other values are
/// carried so that they can be recognised and refused.
enum class CipherSuite : std::uint16_t {
  Mls128Dhkemx25519Aes128gcmSha256Ed25519 = kCipherSuiteId,
  /// Differs from ours in the AEAD alone: its signatures, hashes and KEM keys are ours.
  Mls128Dhkemx25519Chacha20poly1305Sha256Ed25519 = 0x0003,
};
inline constexpr CipherSuite kCipherSuite = CipherSuite::Mls128Dhkemx25519Aes128gcmSha256Ed25519;

/// Extension types are plain 16-bit numbers; unknown values must survive a decode/encode trip.
using ExtensionType = std::uint16_t;
inline constexpr ExtensionType kExtensionApplicationId = 0x0001;
inline constexpr ExtensionType kExtensionRatchetTree = 0x0002;
inline constexpr ExtensionType kExtensionRequiredCapabilities = 0x0003;
inline constexpr ExtensionType kExtensionExternalPub = 0x0004;
inline constexpr ExtensionType kExtensionExternalSenders = 0x0005;

/// struct { ExtensionType extension_type; opaque extension_data<V>; } Extension;
struct Extension {
  ExtensionType extension_type = 0;
  Bytes extension_data;

  static void fields(auto& self, auto& v) { v(self.extension_type, self.extension_data); }
  friend bool operator==(const Extension&, const Extension&) = default;
};

}  // namespace tovir::mls
