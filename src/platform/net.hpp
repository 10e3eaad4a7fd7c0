#pragma once
// Loopback TCP for the worker and its tools.
//
// The worker's side is non-blocking throughout: one thread waits for readiness on the listener and
// every open connection at once (wait_ready) and then moves whatever bytes are ready, so that no
// client can hold up another. The tools' side (connect_loopback, read_some, send_all) blocks up
// to an overall deadline.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace tovir::platform {

/// An operating-system error: its code and a description.
struct OsError {
  int code = 0;
  std::string describe() const;
};

/// Prepares the process for sockets: on POSIX, writes to a closed socket must fail with an error
/// instead of ending the process (SIGPIPE); on Windows, Winsock is started. Call once at start.
void init_sockets() noexcept;

/// An owned socket, closed on destruction. Move-only.
class Socket {
 public:
  Socket() noexcept = default;
  Socket(Socket&& other) noexcept : handle_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  bool valid() const noexcept { return handle_ != kInvalid; }
  void close() noexcept;

 private:
  friend struct SocketAccess;
  static constexpr std::uintptr_t kInvalid = ~std::uintptr_t{0};
  explicit Socket(std::uintptr_t handle) noexcept : handle_(handle) {}
  std::uintptr_t release() noexcept {
    const std::uintptr_t h = handle_;
    handle_ = kInvalid;
    return h;
  }
  std::uintptr_t handle_ = kInvalid;  // the operating system's socket, whatever its type
};

/// A listening socket on 127.0.0.1:port (IPv4 loopback only), not inherited by child processes,
/// address reuse on (so a restarted worker binds the same port at once), non-blocking. Port 0
/// lets the system choose.
[[nodiscard]] std::expected<Socket, OsError> listen_loopback(std::uint16_t port, int backlog);

/// The port a listening socket is bound to.
[[nodiscard]] std::expected<std::uint16_t, OsError> local_port(const Socket& listener);

/// Why accept_pending failed. `passes` for a shortage that does not last (descriptors, buffers or
/// memory): the connection waits in the backlog and a later try may take it. Otherwise the
/// listener itself is broken.
struct AcceptError {
  OsError os;
  bool passes = false;
};

/// Takes one pending connection without waiting. An invalid Socket when none is pending (or it
/// was reset or failed before it could be taken). The connection is non-blocking and not
/// inherited.
[[nodiscard]] std::expected<Socket, AcceptError> accept_pending(const Socket& listener);

/// One socket to watch, and what wait_ready found.
struct Readiness {
  const Socket* socket = nullptr;
  bool want_read = false;
  bool want_write = false;
  bool readable = false;  // data or end of stream can be read (or the socket failed)
  bool writable = false;  // bytes can be written (or the socket failed)
  /// For ReadinessWaiter: names this socket for the whole life of the waiter (no two sockets
  /// ever share a key), so that a descriptor reused after a close is told from its predecessor.
  std::uint64_t key = 0;
};

/// Waits until a watched socket is ready or `timeout_ms` passes (0: only looks). Interrupted
/// waits count as a time-out. Fills in `readable` and `writable`.
[[nodiscard]] std::expected<void, OsError> wait_ready(std::span<Readiness> sockets,
                                                      int timeout_ms);

/// wait_ready for a set of sockets that changes little from one wait to the next, as the
/// worker's connections do: where the system allows (epoll on Linux), what is watched stays
/// registered between waits, so a wait costs in proportion to what changed and what is ready,
/// not to every socket watched. Each wait is given the whole set, with keys.
class ReadinessWaiter {
 public:
  ReadinessWaiter();
  ~ReadinessWaiter();
  ReadinessWaiter(const ReadinessWaiter&) = delete;
  ReadinessWaiter& operator=(const ReadinessWaiter&) = delete;

  /// As wait_ready for `sockets`; sockets watched at the previous wait and missing now are no
  /// longer watched.
  [[nodiscard]] std::expected<void, OsError> wait(std::span<Readiness> sockets, int timeout_ms);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Outcome of one non-blocking transfer.
enum class Transfer { Moved, WouldBlock, Closed, Failed };

/// Receives what is there, up to `out.size()` bytes, without waiting. `moved` is the count.
Transfer receive_now(const Socket& s, std::span<std::uint8_t> out, std::size_t& moved) noexcept;
/// Sends as much of `data` as fits now, without waiting. `moved` is the count. With `last`, the
/// caller ends the sending direction (shutdown_send) as soon as the bytes are out: where the
/// system allows it, a short tail is held back so that it leaves together with the end of stream,
/// and the peer wakes once for both.
Transfer send_now(const Socket& s, std::span<const std::uint8_t> data, std::size_t& moved,
                  bool last = false) noexcept;

/// Ends the sending direction: the peer reads end of stream after what was sent (anything held
/// back by send_now leaves now).
void shutdown_send(const Socket& s) noexcept;

/// Client side: connects to 127.0.0.1:port (blocking), for tools and tests. The socket is
/// non-blocking afterwards; read_some and send_all wait with deadlines.
[[nodiscard]] std::expected<Socket, OsError> connect_loopback(std::uint16_t port);

/// Outcome of a bounded read.
enum class ReadStatus { Data, Closed, TimedOut, Failed };

/// Reads up to `out.size()` bytes, waiting no later than the monotonic deadline (milliseconds of
/// platform::monotonic_ms). Interrupted calls are retried.
ReadStatus read_some(const Socket& s, std::span<std::uint8_t> out, std::int64_t deadline_ms,
                     std::size_t& received) noexcept;

/// Writes all of `data` before the monotonic deadline; false on error or time-out.
bool send_all(const Socket& s, std::span<const std::uint8_t> data,
              std::int64_t deadline_ms) noexcept;

}  // namespace tovir::platform
