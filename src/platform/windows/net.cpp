#include "platform/net.hpp"

#include "platform/windows/win32.hpp"

#include <algorithm>
#include <climits>
#include <vector>

#include "platform/clock.hpp"
#include "platform/windows/text.hpp"

namespace tovir::platform {

// The SOCKET inside a Socket.
struct SocketAccess {
  static SOCKET handle(const Socket& s) noexcept { return static_cast<SOCKET>(s.handle_); }
  static Socket adopt(SOCKET s) noexcept {
    return s == INVALID_SOCKET ? Socket() : Socket(static_cast<std::uintptr_t>(s));
  }
};

namespace {

static_assert(INVALID_SOCKET == ~std::uintptr_t{0}, "Socket's invalid value is INVALID_SOCKET");

// One send or receive moves at most this many bytes (the calls take an int count).
constexpr std::size_t kLargestTransfer = INT_MAX;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::unexpected<OsError> last_error() { return std::unexpected(OsError{::WSAGetLastError()}); }

SOCKET handle_of(const Socket& s) noexcept { return SocketAccess::handle(s); }

// A TCP socket that child processes do not inherit.
Socket new_socket() noexcept {
  return SocketAccess::adopt(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

bool set_non_blocking(SOCKET s) noexcept {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

// Waits for `events` on the socket until the deadline; false on time-out or error.
bool wait_for(SOCKET s, SHORT events, std::int64_t deadline_ms) noexcept {
  while (true) {
    const std::int64_t left = deadline_ms - monotonic_ms();
    if (left <= 0) return false;
    WSAPOLLFD p{s, events, 0};
    const int r = ::WSAPoll(&p, 1, static_cast<INT>(std::min<std::int64_t>(left, INT_MAX)));
    if (r > 0) return true;
    if (r < 0 && ::WSAGetLastError() != WSAEINTR) return false;
  }
}

}  // namespace

std::string OsError::describe() const {
  wchar_t* message = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text;
  if (length > 0 && message != nullptr) {
    windows::append_utf8(std::wstring_view(message, length), text);
  }
  if (message != nullptr) ::LocalFree(message);
  // System messages end in a full stop and a line break, and may span lines: one line is wanted.
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
  if (text.empty()) text = "Windows error";  // the system has no text for this code
  return text + " (os error " + std::to_string(code) + ")";
}

void init_sockets() noexcept {
  WSADATA data{};
  // A failure shows in every later socket call (WSANOTINITIALISED), which report it.
  (void)::WSAStartup(MAKEWORD(2, 2), &data);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.release();
  }
  return *this;
}

void Socket::close() noexcept {
  if (valid()) ::closesocket(static_cast<SOCKET>(handle_));
  handle_ = kInvalid;
}

std::expected<Socket, OsError> listen_loopback(std::uint16_t port, int backlog) {
  Socket s = new_socket();
  if (!s.valid()) return last_error();
  // No other socket may bind this address while the worker listens, not even one that asks for
  // address reuse: on Windows SO_REUSEADDR would let any local program take over the port (and
  // the requests sent to it, token included). A restart binds the port again as soon as the
  // previous worker's connections are closed.
  const BOOL exclusive = TRUE;
  if (::setsockopt(handle_of(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0) {
    return last_error();
  }
  const sockaddr_in addr = loopback(port);
  if (::bind(handle_of(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return last_error();
  }
  if (::listen(handle_of(s), backlog) != 0) return last_error();
  if (!set_non_blocking(handle_of(s))) return last_error();
  return s;
}

std::expected<std::uint16_t, OsError> local_port(const Socket& listener) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(handle_of(listener), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return last_error();
  }
  return ntohs(addr.sin_port);
}

std::expected<Socket, AcceptError> accept_pending(const Socket& listener) {
  while (true) {
    Socket s = SocketAccess::adopt(::accept(handle_of(listener), nullptr, nullptr));
    if (s.valid()) {
      // The new socket is made non-blocking and non-inheritable here rather than relying on
      // what it takes over from the listener. A connection that cannot be prepared is dropped.
      if (!::SetHandleInformation(reinterpret_cast<HANDLE>(handle_of(s)), HANDLE_FLAG_INHERIT, 0) ||
          !set_non_blocking(handle_of(s))) {
        return Socket();
      }
      return s;
    }
    const int error = ::WSAGetLastError();
    switch (error) {
      case WSAEINTR:
        continue;
      // Nothing pending, or a connection reset before it could be taken: not an error of the
      // listener.
      case WSAEWOULDBLOCK:
      case WSAECONNRESET:
      case WSAECONNABORTED:
        return Socket();
      // Out of socket handles or buffers, or the network stack is down for a moment: the
      // connection stays pending.
      case WSAEMFILE:
      case WSAENOBUFS:
      case WSAENETDOWN:
        return std::unexpected(AcceptError{OsError{error}, true});
      default:
        return std::unexpected(AcceptError{OsError{error}, false});
    }
  }
}

std::expected<void, OsError> wait_ready(std::span<Readiness> sockets, int timeout_ms) {
  if (sockets.empty()) {
    // WSAPoll refuses an empty set; waiting for nothing is sleeping.
    ::Sleep(static_cast<DWORD>(std::max(timeout_ms, 0)));
    return {};
  }
  // WSAPoll rather than select: select takes at most FD_SETSIZE (64) sockets, fewer than the
  // listener and the worker's connections together. Only the normal-data events are asked for:
  // WSAPoll refuses the priority-band ones that POLLIN and POLLOUT stand for elsewhere.
  std::vector<WSAPOLLFD> fds;
  fds.reserve(sockets.size());
  for (const Readiness& r : sockets) {
    const SHORT events =
        static_cast<SHORT>((r.want_read ? POLLRDNORM : 0) | (r.want_write ? POLLWRNORM : 0));
    fds.push_back(WSAPOLLFD{handle_of(*r.socket), events, 0});
  }
  const int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
  if (n < 0 && ::WSAGetLastError() != WSAEINTR) return last_error();
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    const SHORT got = n > 0 ? fds[i].revents : 0;
    const bool failed = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    sockets[i].readable = sockets[i].want_read && ((got & POLLRDNORM) != 0 || failed);
    sockets[i].writable = sockets[i].want_write && ((got & POLLWRNORM) != 0 || failed);
  }
  return {};
}

// WSAPoll has no lasting registration: every wait hands the whole set over.
struct ReadinessWaiter::State {};

ReadinessWaiter::ReadinessWaiter() : state_(std::make_unique<State>()) {}
ReadinessWaiter::~ReadinessWaiter() = default;

std::expected<void, OsError> ReadinessWaiter::wait(std::span<Readiness> sockets, int timeout_ms) {
  return wait_ready(sockets, timeout_ms);
}

Transfer receive_now(const Socket& s, std::span<std::uint8_t> out, std::size_t& moved) noexcept {
  moved = 0;
  const int want = static_cast<int>(std::min(out.size(), kLargestTransfer));
  while (true) {
    const int n = ::recv(handle_of(s), reinterpret_cast<char*>(out.data()), want, 0);
    if (n > 0) {
      moved = static_cast<std::size_t>(n);
      return Transfer::Moved;
    }
    if (n == 0) return Transfer::Closed;
    const int error = ::WSAGetLastError();
    if (error == WSAEINTR) continue;
    if (error == WSAEWOULDBLOCK) return Transfer::WouldBlock;
    return Transfer::Failed;
  }
}

Transfer send_now(const Socket& s, std::span<const std::uint8_t> data, std::size_t& moved,
                  bool /*last*/) noexcept {
  moved = 0;
  const int want = static_cast<int>(std::min(data.size(), kLargestTransfer));
  while (true) {
    // Windows has no SIGPIPE: a send on a closed connection only fails.
    const int n = ::send(handle_of(s), reinterpret_cast<const char*>(data.data()), want, 0);
    if (n >= 0) {
      moved = static_cast<std::size_t>(n);
      return Transfer::Moved;
    }
    const int error = ::WSAGetLastError();
    if (error == WSAEINTR) continue;
    if (error == WSAEWOULDBLOCK) return Transfer::WouldBlock;
    return Transfer::Failed;
  }
}

void shutdown_send(const Socket& s) noexcept { ::shutdown(handle_of(s), SD_SEND); }

std::expected<Socket, OsError> connect_loopback(std::uint16_t port) {
  Socket s = new_socket();
  if (!s.valid()) return last_error();
  const sockaddr_in addr = loopback(port);
  while (::connect(handle_of(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (::WSAGetLastError() != WSAEINTR) return last_error();
  }
  if (!set_non_blocking(handle_of(s))) return last_error();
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
        if (!wait_for(handle_of(s), POLLRDNORM, deadline_ms)) return ReadStatus::TimedOut;
        break;
    }
  }
}

bool write_all(const Socket& s, std::span<const std::uint8_t> data,
               std::int64_t deadline_ms) noexcept {
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t moved = 0;
    switch (send_now(s, data.subspan(done), moved)) {
      case Transfer::Moved:
        done += moved;
        break;
      case Transfer::WouldBlock:
        if (!wait_for(handle_of(s), POLLWRNORM, deadline_ms)) return false;
        break;
      case Transfer::Closed:
      case Transfer::Failed:
        return false;
    }
  }
  return true;
}

}  // namespace tovir::platform
