#include "mls/error.hpp"

namespace tovir::mls {

const char* error_name(Error e) noexcept {
  switch (e) {
    case Error::Truncated: return "Truncated";
    case Error::TrailingData: return "TrailingData";
    case Error::NonMinimalLength: return "NonMinimalLength";
    case Error::InvalidLength: return "InvalidLength";
    case Error::InvalidValue: return "InvalidValue";
    case Error::TooLarge: return "TooLarge";
    case Error::InvalidKey: return "InvalidKey";
    case Error::AuthenticationFailed: return "AuthenticationFailed";
    case Error::CryptoFailure: return "CryptoFailure";
    case Error::Exhausted: return "Exhausted";
    case Error::GenerationUnavailable: return "GenerationUnavailable";
    case Error::GenerationTooFar: return "GenerationTooFar";
    case Error::InvalidState: return "InvalidState";
  }
  return "Unknown";
}

}  // namespace tovir::mls
