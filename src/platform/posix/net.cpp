#include "platform/system_net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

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

int fd_of(const Socket& s) noexcept { return static_cast<int>(SocketAccess::handle(s)); }

}  // namespace

std::string OsError::describe() const {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

void init_sockets() noexcept { ::signal(SIGPIPE, SIG_IGN); }

std::expected<std::uint16_t, OsError> local_port(const Socket& listener) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_of(listener), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return last_error();
  }
  return ntohs(addr.sin_port);
}

std::expected<void, OsError> wait_ready(std::span<Readiness> sockets, int timeout_ms) {
  // Kept between calls: the loop waits once per round, and needs no allocation for it.
  thread_local std::vector<pollfd> fds;
  fds.clear();
  for (const Readiness& r : sockets) {
    const short events =
        static_cast<short>((r.want_read ? POLLIN : 0) | (r.want_write ? POLLOUT : 0));
    fds.push_back(pollfd{fd_of(*r.socket), events, 0});
  }
  const int n = ::poll(fds.data(), fds.size(), timeout_ms);
  if (n < 0 && errno != EINTR) return last_error();
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    const short got = n > 0 ? fds[i].revents : 0;
    const bool failed = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    sockets[i].readable = sockets[i].want_read && ((got & POLLIN) != 0 || failed);
    sockets[i].writable = sockets[i].want_write && ((got & POLLOUT) != 0 || failed);
  }
  return {};
}

// What the waiter keeps registered with epoll, by descriptor.
struct ReadinessWaiter::State {
  struct Entry {
    bool registered = false;
    std::uint64_t key = 0;     // of the socket registered under this descriptor
    std::uint32_t events = 0;  // what it is registered for
    std::uint64_t stamp = 0;   // the last wait that asked for it
    std::size_t index = 0;     // its place in that wait's set
  };
  int epoll = -1;
  std::vector<Entry> entries;
  std::vector<int> registered;  // descriptors with a registration
  std::vector<epoll_event> ready;
  std::uint64_t stamp = 0;
};

ReadinessWaiter::ReadinessWaiter() : state_(std::make_unique<State>()) {
  state_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
}

ReadinessWaiter::~ReadinessWaiter() {
  if (state_->epoll >= 0) ::close(state_->epoll);
}

std::expected<void, OsError> ReadinessWaiter::wait(std::span<Readiness> sockets, int timeout_ms) {
  State& st = *state_;
  if (st.epoll < 0) return wait_ready(sockets, timeout_ms);  // no epoll: every wait looks at all
  ++st.stamp;
  std::size_t watched = 0;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    Readiness& r = sockets[i];
    r.readable = r.writable = false;
    const std::uint32_t events = (r.want_read ? EPOLLIN : 0u) | (r.want_write ? EPOLLOUT : 0u);
    if (events == 0) continue;
    const int fd = fd_of(*r.socket);
    if (static_cast<std::size_t>(fd) >= st.entries.size()) {
      st.entries.resize(static_cast<std::size_t>(fd) + 1);
    }
    State::Entry& e = st.entries[static_cast<std::size_t>(fd)];
    epoll_event change{};
    change.events = events;
    change.data.fd = fd;
    // A new key under a registered descriptor is another socket: the old one was closed (which
    // ended its registration) and its descriptor reused.
    if (!e.registered || e.key != r.key) {
      if (::epoll_ctl(st.epoll, EPOLL_CTL_ADD, fd, &change) != 0 &&
          (errno != EEXIST || ::epoll_ctl(st.epoll, EPOLL_CTL_MOD, fd, &change) != 0)) {
        return last_error();
      }
      if (!e.registered) st.registered.push_back(fd);
    } else if (e.events != events && ::epoll_ctl(st.epoll, EPOLL_CTL_MOD, fd, &change) != 0) {
      return last_error();
    }
    e = State::Entry{true, r.key, events, st.stamp, i};
    ++watched;
  }
  // What this wait did not ask for is no longer watched. (A closed socket's registration has
  // ended with it; removing it again fails harmlessly.)
  std::erase_if(st.registered, [&](int fd) {
    State::Entry& e = st.entries[static_cast<std::size_t>(fd)];
    if (e.stamp == st.stamp) return false;
    ::epoll_ctl(st.epoll, EPOLL_CTL_DEL, fd, nullptr);
    e.registered = false;
    return true;
  });
  st.ready.resize(std::max<std::size_t>(watched, 1));
  const int n = ::epoll_wait(st.epoll, st.ready.data(), static_cast<int>(st.ready.size()),
                             timeout_ms);
  if (n < 0) {
    if (errno == EINTR) return {};
    return last_error();
  }
  for (int k = 0; k < n; ++k) {
    const epoll_event& event = st.ready[static_cast<std::size_t>(k)];
    Readiness& r = sockets[st.entries[static_cast<std::size_t>(event.data.fd)].index];
    const bool failed = (event.events & (EPOLLERR | EPOLLHUP)) != 0;
    r.readable = r.want_read && ((event.events & EPOLLIN) != 0 || failed);
    r.writable = r.want_write && ((event.events & EPOLLOUT) != 0 || failed);
  }
  return {};
}

void shutdown_send(const Socket& s) noexcept { ::shutdown(fd_of(s), SHUT_WR); }

namespace detail {

int last_socket_error() noexcept { return errno; }
bool interrupted(int error) noexcept { return error == EINTR; }
bool would_block(int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK; }

SocketHandle open_stream_socket() noexcept {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd < 0 ? SocketAccess::kInvalid : static_cast<SocketHandle>(fd);
}

void close_socket(SocketHandle s) noexcept { ::close(static_cast<int>(s)); }

bool set_non_blocking(SocketHandle s) noexcept {
  const int fd = static_cast<int>(s);
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Address reuse: a restarted worker binds the port at once, though the previous worker's
// connections linger. (Binding a port that a listener holds still fails.)
bool prepare_listener(SocketHandle s) noexcept {
  const int one = 1;
  return ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
}

bool bind_loopback(SocketHandle s, std::uint16_t port) noexcept {
  const sockaddr_in addr = loopback(port);
  return ::bind(static_cast<int>(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

bool start_listening(SocketHandle s, int backlog) noexcept {
  return ::listen(static_cast<int>(s), backlog) == 0;
}

bool connect_to_loopback(SocketHandle s, std::uint16_t port) noexcept {
  const sockaddr_in addr = loopback(port);
  return ::connect(static_cast<int>(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) ==
         0;
}

Accepted accept_once(SocketHandle listener, SocketHandle& taken, int& error) noexcept {
  const int fd =
      ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    taken = static_cast<SocketHandle>(fd);
    return Accepted::Taken;
  }
  error = errno;
  switch (error) {
    case EINTR:
      return Accepted::Interrupted;
    // Nothing pending, or a connection that failed before it could be taken (Linux reports the
    // network errors of a pending connection through accept): not an error of the listener.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case ETIMEDOUT:
      return Accepted::NonePending;
    // Out of descriptors, socket buffers or memory: the connection stays pending.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return Accepted::Shortage;
    default:
      return Accepted::Broken;
  }
}

bool receive_once(SocketHandle s, std::span<std::uint8_t> out, std::size_t& moved) noexcept {
  const ssize_t n = ::recv(static_cast<int>(s), out.data(), out.size(), 0);
  if (n < 0) return false;
  moved = static_cast<std::size_t>(n);
  return true;
}

bool send_once(SocketHandle s, std::span<const std::uint8_t> data, bool hold_tail,
               std::size_t& moved) noexcept {
  // MSG_MORE holds a partial segment back; the FIN that shutdown_send adds then travels in it.
  const int flags = MSG_NOSIGNAL | (hold_tail ? MSG_MORE : 0);
  const ssize_t n = ::send(static_cast<int>(s), data.data(), data.size(), flags);
  if (n < 0) return false;
  moved = static_cast<std::size_t>(n);
  return true;
}

}  // namespace detail

}  // namespace tovir::platform
