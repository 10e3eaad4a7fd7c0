#pragma once
// The single error type of every operation, and Result<T>.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace tovir {

/// The error variants in their defined order.
enum class ErrorKind : std::uint8_t {
  InvalidHandle,
  InvalidPassphrase,
  VaultInUse,
  VaultExists,
  InvalidVault,
  VaultAuthenticationFailed,
  PeerNotVerified,
  IdentityMismatch,
  InvalidMessage,
  RejectedEnvelope,
  CapacityReached,
  Poisoned,
  NotPaired,
  AlreadyPaired,
  Operation,
};

/// An error value. `Operation` carries a fixed short lower-case message naming the failed step;
/// the other variants carry none.
struct [[nodiscard]] CoreError {
  ErrorKind kind;
  const char* message = nullptr;

  /// The error of a failed step. The message must be a string literal (checked by the compiler:
  /// the call is evaluated at compile time), so it outlives every error that points to it.
  template <std::size_t N>
  static consteval CoreError operation(const char (&step)[N]) noexcept {
    return {ErrorKind::Operation, step};
  }

  /// The error text of the request protocol: the variant's name, or for Operation
  /// `Operation("<message>")` with the message escaped as a quoted literal.
  std::string to_text() const;

  bool operator==(const CoreError& other) const noexcept;
};

constexpr CoreError error(ErrorKind kind) noexcept { return {kind, nullptr}; }

template <class T>
using Result = std::expected<T, CoreError>;

/// Shorthand for returning an error: `return fail(ErrorKind::Poisoned);`
inline std::unexpected<CoreError> fail(ErrorKind kind) noexcept {
  return std::unexpected(error(kind));
}
inline std::unexpected<CoreError> fail(CoreError e) noexcept { return std::unexpected(e); }
template <std::size_t N>
consteval std::unexpected<CoreError> fail_operation(const char (&step)[N]) noexcept {
  return std::unexpected(CoreError::operation(step));
}

/// The name of a variant, e.g. "InvalidHandle".
const char* kind_name(ErrorKind kind) noexcept;

}  // namespace tovir
