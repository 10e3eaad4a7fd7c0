#pragma once
// Starts the real worker binary for benchmarks and sends it request lines over loopback, the way
// a front end does (one connection per request).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tovir::bench {

/// The `open` command for the vaults the benchmarks build (their passphrase).
inline const std::string kOpenRequest =
    R"({"op":"open","passphrase":"correct horse battery staple"})";

/// Bytes as the protocol's JSON array of numbers.
template <class ByteRange>
std::string bytes_json(const ByteRange& b) {
  std::string out = "[";
  bool first = true;
  for (const auto byte : b) {
    if (!first) out += ',';
    first = false;
    out += std::to_string(static_cast<unsigned>(byte));
  }
  return out + "]";
}

inline int connect_loopback_fd(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// One request: connect, send the line, read until the server closes.
inline std::string round_trip(std::uint16_t port, const std::string& line) {
  const int fd = connect_loopback_fd(port);
  if (fd < 0) throw std::runtime_error("connect failed");
  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

inline std::uint16_t pick_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

/// A worker process for the length of a benchmark.
class WorkerProcess {
 public:
  explicit WorkerProcess(std::filesystem::path vault_dir)
      : vault_dir_(std::move(vault_dir)), token_(64, 'b'), port_(pick_port()) {
    std::filesystem::create_directories(vault_dir_);
    const std::string env_token = "TOVIR_CORE_TOKEN=" + token_;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("TOVIR_CORE_TOKEN", token_.c_str(), 1);
      const std::string port = std::to_string(port_);
      const std::string dir = vault_dir_.string();
      ::execl(TOVIR_WORKER_PATH, TOVIR_WORKER_PATH, port.c_str(), dir.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 1000; ++i) {
      const int fd = connect_loopback_fd(port_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("worker did not start");
  }
  ~WorkerProcess() {
    try {
      round_trip(port_, line(R"({"op":"shutdown"})"));
    } catch (const std::exception&) {
      ::kill(pid_, SIGKILL);  // the worker is gone or unreachable; never hang or throw here
    }
    ::waitpid(pid_, nullptr, 0);
  }
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  /// The request line (with line feed) for a command given as JSON text.
  std::string line(const std::string& command) const {
    return "{\"auth\":\"" + token_ + "\",\"command\":" + command + "}\n";
  }
  std::string send(const std::string& command) const { return round_trip(port_, line(command)); }

 private:
  std::filesystem::path vault_dir_;
  std::string token_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

}  // namespace tovir::bench
