#pragma once
// The error values of the MLS layer.
//
// Every fallible operation in tovir::mls returns Expected<T> (or Expected<void>). The layer has its own
// small error enumeration because it is usable without the rest of the system; callers map these
// to their own errors at the boundary.

#include <cstdint>
#include <expected>

namespace tovir::mls {

enum class Error : std::uint8_t {
  // Decoding
  Truncated,         // the input ended inside a value
  TrailingData,      // bytes were left after the value
  NonMinimalLength,  // a variable-length integer used more bytes than needed
  InvalidLength,     // a variable-length integer with the reserved 0b11 prefix
  InvalidValue,      // an unknown tag, a presence octet other than 0/1, an inconsistent field
  // Encoding
  TooLarge,  // a vector longer than a variable-length integer can describe, or over a limit
  // Cryptography
  InvalidKey,            // a key or nonce of the wrong length, or an unusable public key
  AuthenticationFailed,  // an AEAD tag or signature did not verify
  CryptoFailure,         // the underlying library reported an internal failure
  Exhausted,             // a sequence number or generation counter cannot advance any further
  // Secret tree
  GenerationUnavailable,  // the key of that generation was used, dropped, or never kept
  GenerationTooFar,       // the generation lies beyond the allowed forward distance
  InvalidState,           // stored state is inconsistent or an index lies outside the tree
};

template <class T>
using Expected = std::expected<T, Error>;

/// Shorthand for returning an error: `return fail(Error::Truncated);`
inline std::unexpected<Error> fail(Error e) noexcept { return std::unexpected(e); }

/// The enumerator's name, e.g. "Truncated".
const char* error_name(Error e) noexcept;

}  // namespace tovir::mls
