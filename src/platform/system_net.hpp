#pragma once
// The seam between the shared socket code (net.cpp, the same on every operating system) and the
// operating system: what a Socket holds, and the primitives each operating system's folder
// implements. Every primitive is one call into the system (or the few calls that together make
// one step), reports a failure by the system's own error code, and neither retries nor waits:
// retrying interrupted calls, deadlines and the classification into Transfer and ReadStatus are
// the shared code's.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/net.hpp"

namespace tovir::platform {

// The system's handle inside a Socket.
struct SocketAccess {
  static std::uintptr_t handle(const Socket& s) noexcept { return s.handle_; }
  /// Takes ownership of `handle`; the invalid value gives an invalid Socket.
  static Socket adopt(std::uintptr_t handle) noexcept { return Socket(handle); }
  static constexpr std::uintptr_t kInvalid = Socket::kInvalid;
};

namespace detail {

using SocketHandle = std::uintptr_t;

/// The error code of the calling thread's last failed socket call (errno, or WSAGetLastError).
int last_socket_error() noexcept;
/// Whether `error` says the call was interrupted by a signal, so that making it again is right.
bool interrupted(int error) noexcept;
/// Whether `error` says a non-blocking call could not proceed now.
bool would_block(int error) noexcept;

/// A new blocking IPv4 TCP socket that child processes do not inherit; SocketAccess::kInvalid on
/// failure.
SocketHandle open_stream_socket() noexcept;
/// Closes the socket; errors are ignored (the handle is gone either way).
void close_socket(SocketHandle s) noexcept;
/// Makes the socket non-blocking; false on failure.
bool set_non_blocking(SocketHandle s) noexcept;

/// Sets what the system needs before a listener binds its port, so that a restarted worker binds
/// it again and no other program can take it over; false on failure.
bool prepare_listener(SocketHandle s) noexcept;
/// Binds the socket to 127.0.0.1:port; false on failure.
bool bind_loopback(SocketHandle s, std::uint16_t port) noexcept;
/// Starts listening with `backlog`; false on failure.
bool start_listening(SocketHandle s, int backlog) noexcept;
/// One attempt to connect to 127.0.0.1:port; false on failure (an interrupted attempt too).
bool connect_to_loopback(SocketHandle s, std::uint16_t port) noexcept;

/// What one attempt to take a pending connection gave.
enum class Accepted {
  Taken,        // `taken` is a connection, non-blocking and not inherited by child processes
  Interrupted,  // try again
  NonePending,  // nothing to take now, or a connection that failed before it could be taken
  Shortage,     // a shortage that does not last (descriptors, buffers, memory): `error`
  Broken,       // the listener itself failed: `error`
};
/// One attempt to take a pending connection from the non-blocking listener.
Accepted accept_once(SocketHandle listener, SocketHandle& taken, int& error) noexcept;

/// One receive of up to `out.size()` bytes (as many as one call takes); false on failure. On
/// success `moved` is the count, 0 meaning end of stream.
bool receive_once(SocketHandle s, std::span<std::uint8_t> out, std::size_t& moved) noexcept;
/// One send of up to `data.size()` bytes (as many as one call takes), never raising a signal;
/// false on failure. With `hold_tail` the system may hold a short tail back until the sending
/// direction is shut down (see send_now).
bool send_once(SocketHandle s, std::span<const std::uint8_t> data, bool hold_tail,
               std::size_t& moved) noexcept;

}  // namespace detail

}  // namespace tovir::platform
