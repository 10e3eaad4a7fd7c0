#include "platform/system_net.hpp"

#include "platform/windows/win32.hpp"

#include <algorithm>
#include <climits>
#include <vector>

#include "platform/windows/text.hpp"

namespace tovir::platform {

namespace {

static_assert(INVALID_SOCKET == SocketAccess::kInvalid, "Socket's invalid value is INVALID_SOCKET");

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

SOCKET handle_of(const Socket& s) noexcept { return static_cast<SOCKET>(SocketAccess::handle(s)); }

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

std::expected<std::uint16_t, OsError> local_port(const Socket& listener) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(handle_of(listener), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return last_error();
  }
  return ntohs(addr.sin_port);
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

void shutdown_send(const Socket& s) noexcept { ::shutdown(handle_of(s), SD_SEND); }

namespace detail {

int last_socket_error() noexcept { return ::WSAGetLastError(); }
bool interrupted(int error) noexcept { return error == WSAEINTR; }
bool would_block(int error) noexcept { return error == WSAEWOULDBLOCK; }

SocketHandle open_stream_socket() noexcept {
  return static_cast<SocketHandle>(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

void close_socket(SocketHandle s) noexcept { ::closesocket(static_cast<SOCKET>(s)); }

bool set_non_blocking(SocketHandle s) noexcept {
  u_long on = 1;
  return ::ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &on) == 0;
}

// No other socket may bind this address while the worker listens, not even one that asks for
// address reuse: on Windows SO_REUSEADDR would let any local program take over the port (and
// the requests sent to it, token included). A restart binds the port again as soon as the
// previous worker's connections are closed.
bool prepare_listener(SocketHandle s) noexcept {
  const BOOL exclusive = TRUE;
  return ::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                      reinterpret_cast<const char*>(&exclusive), sizeof exclusive) == 0;
}

bool bind_loopback(SocketHandle s, std::uint16_t port) noexcept {
  const sockaddr_in addr = loopback(port);
  return ::bind(static_cast<SOCKET>(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) ==
         0;
}

bool start_listening(SocketHandle s, int backlog) noexcept {
  return ::listen(static_cast<SOCKET>(s), backlog) == 0;
}

bool connect_to_loopback(SocketHandle s, std::uint16_t port) noexcept {
  const sockaddr_in addr = loopback(port);
  return ::connect(static_cast<SOCKET>(s), reinterpret_cast<const sockaddr*>(&addr),
                   sizeof addr) == 0;
}

Accepted accept_once(SocketHandle listener, SocketHandle& taken, int& error) noexcept {
  const SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (s != INVALID_SOCKET) {
    // The new socket is made non-blocking and non-inheritable here rather than relying on what
    // it takes over from the listener. A connection that cannot be prepared is dropped.
    if (!::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0) ||
        !set_non_blocking(static_cast<SocketHandle>(s))) {
      ::closesocket(s);
      return Accepted::NonePending;
    }
    taken = static_cast<SocketHandle>(s);
    return Accepted::Taken;
  }
  error = ::WSAGetLastError();
  switch (error) {
    case WSAEINTR:
      return Accepted::Interrupted;
    // Nothing pending, or a connection reset before it could be taken: not an error of the
    // listener.
    case WSAEWOULDBLOCK:
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return Accepted::NonePending;
    // Out of socket handles or buffers, or the network stack is down for a moment: the
    // connection stays pending.
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSAENETDOWN:
      return Accepted::Shortage;
    default:
      return Accepted::Broken;
  }
}

bool receive_once(SocketHandle s, std::span<std::uint8_t> out, std::size_t& moved) noexcept {
  const int want = static_cast<int>(std::min(out.size(), kLargestTransfer));
  const int n = ::recv(static_cast<SOCKET>(s), reinterpret_cast<char*>(out.data()), want, 0);
  if (n < 0) return false;
  moved = static_cast<std::size_t>(n);
  return true;
}

// Windows has no SIGPIPE: a send on a closed connection only fails. Nor has it a way to hold a
// tail back, so `hold_tail` changes nothing.
bool send_once(SocketHandle s, std::span<const std::uint8_t> data, bool /*hold_tail*/,
               std::size_t& moved) noexcept {
  const int want = static_cast<int>(std::min(data.size(), kLargestTransfer));
  const int n =
      ::send(static_cast<SOCKET>(s), reinterpret_cast<const char*>(data.data()), want, 0);
  if (n < 0) return false;
  moved = static_cast<std::size_t>(n);
  return true;
}

}  // namespace detail

}  // namespace tovir::platform
