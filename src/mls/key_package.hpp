#pragma once
// Key packages: building our own (fresh init and leaf encryption keys, a basic credential, our
// capability profile, a lifetime around a given time), their MLSMessage form and reference, and
// validating one received from a peer.

#include <cstdint>
#include <string_view>

#include "common/secure.hpp"
#include "mls/cipher_suite.hpp"
#include "mls/error.hpp"
#include "mls/tree_types.hpp"
#include "mls/validation.hpp"

namespace tovir::mls {

inline constexpr std::string_view kKeyPackageSignatureLabel = "KeyPackageTBS";

/// Our key packages are valid from this many seconds before their creation time (tolerating
/// clocks that run behind ours) ...
inline constexpr std::uint64_t kKeyPackageLifetimeBefore = 3600;
/// ... until this many seconds after it (twelve weeks).
inline constexpr std::uint64_t kKeyPackageLifetimeAfter = 7257600;

/// The cipher suites our key packages advertise, in this order.
inline constexpr CipherSuite kAdvertisedCipherSuites[] = {
    kCipherSuite, static_cast<CipherSuite>(0x0002), static_cast<CipherSuite>(0x0003)};

/// The capabilities our leaves advertise: version mls10, the suites above, basic credentials,
/// no non-default extensions or proposals.
Capabilities default_capabilities();

/// A key package we created, with the private keys the caller must store under `ref` until the
/// package is used (a Welcome names it by that reference).
struct CreatedKeyPackage {
  KeyPackage key_package;
  Bytes message;  // the key package as an MLSMessage (wire format mls_key_package)
  Bytes ref;      // MakeKeyPackageRef over the encoded KeyPackage
  SecretBytes init_private_key;
  SecretBytes encryption_private_key;
};

/// Builds and signs a key package for a basic credential over `identity`, signed by `signer`,
/// valid from `now - kKeyPackageLifetimeBefore` (not below 0) to `now + kKeyPackageLifetimeAfter`
/// (`now` in seconds since the Unix epoch). The init and leaf encryption key pairs are fresh and
/// distinct. Errors: InvalidKey for an empty signer, TooLarge for an identity that cannot be
/// encoded.
[[nodiscard]] Expected<CreatedKeyPackage> create_key_package(BytesView identity, const SignatureKeyPair& signer,
                                               std::uint64_t now);

/// Our own leaf with the key-package profile: a basic credential over `identity`, our
/// capabilities, the key-package lifetime around `now`, signed by `signer`. Key packages and the
/// groups we create both stand on such a leaf. Errors: those of sign_leaf_node.
[[nodiscard]] Expected<LeafNode> make_own_leaf(BytesView identity, const SignatureKeyPair& signer,
                                 BytesView encryption_key, std::uint64_t now);
/// Signs `key_package` in place (KeyPackageTBS with the "KeyPackageTBS" label); its leaf node is
/// not re-signed.
[[nodiscard]] Expected<void> sign_key_package(KeyPackage& key_package, const SignatureKeyPair& signer);
/// True when the key package's signature verifies under its leaf's signature key.
bool verify_key_package_signature(const KeyPackage& key_package);

/// The key package wrapped in an MLSMessage with the package's own protocol version.
[[nodiscard]] Expected<Bytes> encode_key_package_message(const KeyPackage& key_package);
/// The key package inside an MLSMessage. Decoding errors as tls::decode; InvalidValue when the
/// message carries another wire format or its version differs from the key package's.
[[nodiscard]] Expected<KeyPackage> decode_key_package_message(BytesView message);

/// MakeKeyPackageRef over the encoded key package.
[[nodiscard]] Expected<Bytes> key_package_ref(const KeyPackage& key_package);

/// True for the cipher suites whose key packages this layer can check: ours, and suite 0x0003,
/// which shares its signature scheme (Ed25519), hash (SHA-256) and KEM (X25519) and differs only
/// in the AEAD, which a key package does not use.
bool key_package_suite_checkable(CipherSuite suite) noexcept;

/// Checks a received key package on its own, at time `now`: version mls10, a cipher suite
/// key_package_suite_checkable accepts (others are refused because we cannot verify them), the
/// package signature, the leaf as a key-package leaf of that suite (validate_leaf_node: source,
/// lifetime covering `now`, capabilities listing the suite, leaf signature), init key length and
/// init key != leaf encryption key, no duplicate extension types. Unknown key package extensions
/// are ignored. Whether the suite is one a group can use, and checks against a group's members,
/// are the caller's (add_member, validate_leaf_in_tree in ratchet_tree.hpp).
ValidationStatus check_key_package(const KeyPackage& key_package, std::uint64_t now);

}  // namespace tovir::mls
