#include "platform/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.hpp"

namespace tovir::platform {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::unexpected<OsError> last_error() { return std::unexpected(OsError{errno}); }

// Waits for `events` on the socket until the deadline; false on time-out or error.
bool wait_for(int fd, short events, std::int64_t deadline_ms) noexcept {
  while (true) {
    const std::int64_t left = deadline_ms - monotonic_ms();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

std::string OsError::describe() const {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

void ignore_broken_pipes() noexcept { ::signal(SIGPIPE, SIG_IGN); }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

void Socket::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<Socket, OsError> listen_loopback(std::uint16_t port, int backlog) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return last_error();
  const int one = 1;
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return last_error();
  const sockaddr_in addr = loopback(port);
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return last_error();
  }
  if (::listen(s.fd(), backlog) != 0) return last_error();
  const int flags = ::fcntl(s.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return last_error();
  return s;
}

std::expected<std::uint16_t, OsError> local_port(const Socket& listener) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return last_error();
  }
  return ntohs(addr.sin_port);
}

std::expected<Socket, OsError> accept_within(const Socket& listener, int timeout_ms) {
  pollfd p{listener.fd(), POLLIN, 0};
  const int r = ::poll(&p, 1, timeout_ms);
  if (r < 0 && errno != EINTR) return last_error();
  if (r <= 0) return Socket();
  const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) return Socket(fd);
  // A connection that was reset before we took it, or a spurious wake-up, is not an error of
  // the listener.
  switch (errno) {
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
      return Socket();
    default:
      return last_error();
  }
}

ReadStatus read_some(const Socket& s, std::span<std::uint8_t> out, std::int64_t deadline_ms,
                     std::size_t& received) noexcept {
  received = 0;
  while (true) {
    const ssize_t n = ::recv(s.fd(), out.data(), out.size(), 0);
    if (n > 0) {
      received = static_cast<std::size_t>(n);
      return ReadStatus::Data;
    }
    if (n == 0) return ReadStatus::Closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadStatus::Failed;
    if (!wait_for(s.fd(), POLLIN, deadline_ms)) return ReadStatus::TimedOut;
  }
}

bool write_all(const Socket& s, std::span<const std::uint8_t> data,
               std::int64_t deadline_ms) noexcept {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(s.fd(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!wait_for(s.fd(), POLLOUT, deadline_ms)) return false;
  }
  return true;
}

std::expected<Socket, OsError> connect_loopback(std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return last_error();
  const sockaddr_in addr = loopback(port);
  while (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR) return last_error();
  }
  const int flags = ::fcntl(s.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return last_error();
  return s;
}

void shutdown_write(const Socket& s) noexcept { ::shutdown(s.fd(), SHUT_WR); }

}  // namespace tovir::platform
