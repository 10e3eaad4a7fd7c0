#pragma once
// Why a leaf node, key package or ratchet tree was refused.
//
// The checks on received member data have many distinct outcomes, and a caller (or a test) that
// only saw "invalid" could not tell a bad signature from an expired key package. Validation
// functions therefore return one of these reasons; `to_error` folds them into the layer's error
// values where a plain Error is needed.

#include <cstdint>
#include <expected>

#include "mls/error.hpp"

namespace tovir::mls {

enum class ValidationError : std::uint8_t {
  Malformed,                  // a field could not be encoded or has an impossible length
  UnsupportedVersion,         // a protocol version other than mls10
  UnsupportedCipherSuite,     // a cipher suite whose signatures or keys this layer cannot check
  BadSignature,               // a signature did not verify
  WrongSource,                // the leaf node source does not fit where the leaf appears
  LifetimeNotCurrent,         // `now` lies outside the leaf's lifetime
  LifetimeTooLong,            // the lifetime spans more than the accepted maximum
  CredentialNotAdvertised,    // the leaf's capabilities omit its own credential type
  CredentialNotShared,        // a credential type in use is not supported by some member
  VersionNotAdvertised,       // the capabilities omit the protocol version in use
  CipherSuiteNotAdvertised,   // the capabilities omit the cipher suite in use
  ExtensionNotAdvertised,     // an extension is used but absent from the capabilities
  DuplicateExtension,         // an extension list names a type twice
  RequiredCapabilityMissing,  // the group requires something the leaf does not support
  InitKeyReused,              // a key package's init key equals its leaf encryption key
  DuplicateEncryptionKey,     // an encryption key appears in more than one node
  DuplicateSignatureKey,      // a signature key appears in more than one leaf
  TreeHashMismatch,           // the tree does not hash to the expected value
  ParentHashMismatch,         // a parent node is not covered by exactly one parent-hash chain
  BadUnmergedLeaves,          // an unmerged-leaves list is unsorted or names an impossible leaf
  BadTreeShape,               // a node of the wrong type for its position, or trailing blanks
  Oversized,                  // a field is larger than this layer keeps (peer_bounds.hpp)
};

using ValidationStatus = std::expected<void, ValidationError>;

/// The enumerator's name, e.g. "BadSignature".
const char* validation_error_name(ValidationError e) noexcept;

/// The layer error for a validation failure: AuthenticationFailed for signatures, InvalidValue
/// for everything else.
Error to_error(ValidationError e) noexcept;

}  // namespace tovir::mls
