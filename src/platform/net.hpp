#pragma once
// Loopback TCP for the worker and its tools: a listener with a bounded wait for connections, and
// connections whose reads and writes are bounded by an overall deadline rather than a per-call
// time-out (a per-call time-out lets a peer stall us forever by trickling one byte at a time).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace tovir::platform {

/// An operating-system error: its code and a description.
struct OsError {
  int code = 0;
  std::string describe() const;
};

/// Stops SIGPIPE from ending the process; writes to a closed socket then fail with an error.
void ignore_broken_pipes() noexcept;

/// An owned socket descriptor, closed on destruction.
class Socket {
 public:
  Socket() noexcept = default;
  explicit Socket(int fd) noexcept : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  bool valid() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void close() noexcept;

 private:
  int fd_ = -1;
};

/// A listening socket on 127.0.0.1:port (IPv4 loopback only), close-on-exec, SO_REUSEADDR (so a
/// restarted worker binds the same port at once), non-blocking. Port 0 lets the system choose.
std::expected<Socket, OsError> listen_loopback(std::uint16_t port, int backlog);

/// The port a listening socket is bound to.
std::expected<std::uint16_t, OsError> local_port(const Socket& listener);

/// Waits at most `timeout_ms` for a pending connection, then accepts it. Returns an invalid
/// Socket when none arrived in time. The accepted socket is non-blocking and close-on-exec;
/// reads and writes on it go through read_some / write_all with deadlines.
std::expected<Socket, OsError> accept_within(const Socket& listener, int timeout_ms);

/// Outcome of a bounded read.
enum class ReadStatus { Data, Closed, TimedOut, Failed };

/// Reads up to `out.size()` bytes, waiting no later than the monotonic deadline (milliseconds of
/// platform::monotonic_ms). Interrupted calls are retried.
ReadStatus read_some(const Socket& s, std::span<std::uint8_t> out, std::int64_t deadline_ms,
                     std::size_t& received) noexcept;

/// Writes all of `data` before the monotonic deadline; false on error or time-out.
bool write_all(const Socket& s, std::span<const std::uint8_t> data,
               std::int64_t deadline_ms) noexcept;

/// Client side: connects to 127.0.0.1:port (blocking), for tools and tests.
std::expected<Socket, OsError> connect_loopback(std::uint16_t port);

/// Client side: shuts down the sending direction (the peer then reads end of stream).
void shutdown_write(const Socket& s) noexcept;

}  // namespace tovir::platform
