#include "mls/validation.hpp"

namespace tovir::mls {

const char* validation_error_name(ValidationError e) noexcept {
  switch (e) {
    case ValidationError::Malformed: return "Malformed";
    case ValidationError::UnsupportedVersion: return "UnsupportedVersion";
    case ValidationError::UnsupportedCipherSuite: return "UnsupportedCipherSuite";
    case ValidationError::BadSignature: return "BadSignature";
    case ValidationError::WrongSource: return "WrongSource";
    case ValidationError::LifetimeNotCurrent: return "LifetimeNotCurrent";
    case ValidationError::LifetimeTooLong: return "LifetimeTooLong";
    case ValidationError::CredentialNotAdvertised: return "CredentialNotAdvertised";
    case ValidationError::CredentialNotShared: return "CredentialNotShared";
    case ValidationError::VersionNotAdvertised: return "VersionNotAdvertised";
    case ValidationError::CipherSuiteNotAdvertised: return "CipherSuiteNotAdvertised";
    case ValidationError::ExtensionNotAdvertised: return "ExtensionNotAdvertised";
    case ValidationError::DuplicateExtension: return "DuplicateExtension";
    case ValidationError::RequiredCapabilityMissing: return "RequiredCapabilityMissing";
    case ValidationError::InitKeyReused: return "InitKeyReused";
    case ValidationError::DuplicateEncryptionKey: return "DuplicateEncryptionKey";
    case ValidationError::DuplicateSignatureKey: return "DuplicateSignatureKey";
    case ValidationError::TreeHashMismatch: return "TreeHashMismatch";
    case ValidationError::ParentHashMismatch: return "ParentHashMismatch";
    case ValidationError::BadUnmergedLeaves: return "BadUnmergedLeaves";
    case ValidationError::BadTreeShape: return "BadTreeShape";
    case ValidationError::Oversized: return "Oversized";
  }
  return "Unknown";
}

Error to_error(ValidationError e) noexcept {
  return e == ValidationError::BadSignature ? Error::AuthenticationFailed : Error::InvalidValue;
}

}  // namespace tovir::mls
