#include "common/core_error.hpp"

#include <cstring>

namespace tovir {

const char* kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::InvalidHandle: return "InvalidHandle";
    case ErrorKind::InvalidPassphrase: return "InvalidPassphrase";
    case ErrorKind::VaultInUse: return "VaultInUse";
    case ErrorKind::VaultExists: return "VaultExists";
    case ErrorKind::InvalidVault: return "InvalidVault";
    case ErrorKind::VaultAuthenticationFailed: return "VaultAuthenticationFailed";
    case ErrorKind::PeerNotVerified: return "PeerNotVerified";
    case ErrorKind::IdentityMismatch: return "IdentityMismatch";
    case ErrorKind::InvalidMessage: return "InvalidMessage";
    case ErrorKind::RejectedEnvelope: return "RejectedEnvelope";
    case ErrorKind::CapacityReached: return "CapacityReached";
    case ErrorKind::Poisoned: return "Poisoned";
    case ErrorKind::NotPaired: return "NotPaired";
    case ErrorKind::AlreadyPaired: return "AlreadyPaired";
    case ErrorKind::Operation: return "Operation";
  }
  return "Operation";
}

std::string CoreError::to_text() const {
  std::string out = kind_name(kind);
  if (kind != ErrorKind::Operation) return out;
  out += "(\"";
  for (const char* p = message ? message : ""; *p != '\0'; ++p) {
    switch (*p) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += *p;
    }
  }
  out += "\")";
  return out;
}

bool CoreError::operator==(const CoreError& other) const noexcept {
  if (kind != other.kind) return false;
  if (kind != ErrorKind::Operation) return true;
  const char* a = message ? message : "";
  const char* b = other.message ? other.message : "";
  return std::strcmp(a, b) == 0;
}

}  // namespace tovir
