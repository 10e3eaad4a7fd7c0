// The socket calls of net.hpp that are the same on every operating system: retrying interrupted
// calls, classifying what a transfer did, the deadlines of the tools' side. Written over the
// primitives of system_net.hpp, which each operating system's folder implements.

#include "platform/net.hpp"

#include "platform/deadline.hpp"
#include "platform/system_net.hpp"

namespace tovir::platform {

namespace {

std::uintptr_t handle_of(const Socket& s) noexcept { return SocketAccess::handle(s); }

std::unexpected<OsError> last_error() noexcept {
  return std::unexpected(OsError{detail::last_socket_error()});
}

// Waits until the socket is readable (or writable) or the deadline comes; false on time-out or
// a failed wait.
bool wait_for(const Socket& s, bool read, std::int64_t deadline_ms) noexcept {
  return detail::wait_until(deadline_ms, [&](int timeout_ms) {
    Readiness r{&s, read, !read};
    if (!wait_ready(std::span(&r, 1), timeout_ms)) return detail::WaitRound::Failed;
    return r.readable || r.writable ? detail::WaitRound::Ready : detail::WaitRound::NotYet;
  });
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.release();
  }
  return *this;
}

void Socket::close() noexcept {
  if (valid()) detail::close_socket(handle_);
  handle_ = kInvalid;
}

std::expected<Socket, OsError> listen_loopback(std::uint16_t port, int backlog) {
  Socket s = SocketAccess::adopt(detail::open_stream_socket());
  if (!s.valid()) return last_error();
  if (!detail::prepare_listener(handle_of(s)) || !detail::bind_loopback(handle_of(s), port) ||
      !detail::start_listening(handle_of(s), backlog) || !detail::set_non_blocking(handle_of(s))) {
    return last_error();
  }
  return s;
}

std::expected<Socket, AcceptError> accept_pending(const Socket& listener) {
  while (true) {
    detail::SocketHandle taken = SocketAccess::kInvalid;
    int error = 0;
    switch (detail::accept_once(handle_of(listener), taken, error)) {
      case detail::Accepted::Taken:
        return SocketAccess::adopt(taken);
      case detail::Accepted::Interrupted:
        continue;
      case detail::Accepted::NonePending:
        return Socket();
      case detail::Accepted::Shortage:
        return std::unexpected(AcceptError{OsError{error}, true});
      case detail::Accepted::Broken:
        return std::unexpected(AcceptError{OsError{error}, false});
    }
  }
}

Transfer receive_now(const Socket& s, std::span<std::uint8_t> out, std::size_t& moved) noexcept {
  moved = 0;
  while (true) {
    if (detail::receive_once(handle_of(s), out, moved)) {
      return moved > 0 ? Transfer::Moved : Transfer::Closed;
    }
    const int error = detail::last_socket_error();
    if (detail::interrupted(error)) continue;
    if (detail::would_block(error)) return Transfer::WouldBlock;
    return Transfer::Failed;
  }
}

Transfer send_now(const Socket& s, std::span<const std::uint8_t> data, std::size_t& moved,
                  bool last) noexcept {
  moved = 0;
  while (true) {
    if (detail::send_once(handle_of(s), data, last, moved)) return Transfer::Moved;
    const int error = detail::last_socket_error();
    if (detail::interrupted(error)) continue;
    if (detail::would_block(error)) return Transfer::WouldBlock;
    return Transfer::Failed;
  }
}

std::expected<Socket, OsError> connect_loopback(std::uint16_t port) {
  Socket s = SocketAccess::adopt(detail::open_stream_socket());
  if (!s.valid()) return last_error();
  while (!detail::connect_to_loopback(handle_of(s), port)) {
    if (!detail::interrupted(detail::last_socket_error())) return last_error();
  }
  if (!detail::set_non_blocking(handle_of(s))) return last_error();
  return s;
}

ReadStatus read_some(const Socket& s, std::span<std::uint8_t> out, std::int64_t deadline_ms,
                     std::size_t& received) noexcept {
  while (true) {
    switch (receive_now(s, out, received)) {
      case Transfer::Moved:
        return ReadStatus::Data;
      case Transfer::Closed:
        return ReadStatus::Closed;
      case Transfer::Failed:
        return ReadStatus::Failed;
      case Transfer::WouldBlock:
        if (!wait_for(s, true, deadline_ms)) return ReadStatus::TimedOut;
        break;
    }
  }
}

bool send_all(const Socket& s, std::span<const std::uint8_t> data,
              std::int64_t deadline_ms) noexcept {
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t moved = 0;
    switch (send_now(s, data.subspan(done), moved)) {
      case Transfer::Moved:
        done += moved;
        break;
      case Transfer::WouldBlock:
        if (!wait_for(s, false, deadline_ms)) return false;
        break;
      case Transfer::Closed:
      case Transfer::Failed:
        return false;
    }
  }
  return true;
}

}  // namespace tovir::platform
