#include "integration/worker_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

namespace tovir::testing {

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(std::uint16_t port) {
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

pid_t spawn(const std::vector<std::string>& args, const std::optional<std::string>& token,
            int stderr_fd) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TOVIR_CORE_TOKEN=", 17) != 0) env_strings.emplace_back(*e);
  }
  if (token) env_strings.push_back("TOVIR_CORE_TOKEN=" + *token);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{TOVIR_WORKER_PATH};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    if (stderr_fd >= 0) ::dup2(stderr_fd, 2);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for `pid` up to timeout_ms; kills it after that. Fills status/signal.
void reap(pid_t pid, int timeout_ms, int& status, int& sig) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int raw = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &raw, WNOHANG);
    if (r == pid) break;
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(raw)) {
    status = WEXITSTATUS(raw);
    sig = 0;
  } else {
    status = -1;
    sig = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
  }
}

// With TOVIR_REPLY_LOG set, appends the request line and its reply to that file as one JSON
// object per line; ctest checks them against docs/schema after the integration tests. One
// write() per record on a file opened for appending keeps records of parallel tests whole.
void log_exchange(const std::string& line, const std::string& reply) {
  const char* path = std::getenv("TOVIR_REPLY_LOG");
  if (path == nullptr || *path == '\0' || reply.empty()) return;
  const nlohmann::json record = {{"request", line}, {"reply", reply}};
  const std::string text =
      record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ADD_FAILURE() << "cannot append to the reply log " << path;
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::string make_token(char fill) {
  static std::atomic<unsigned> counter{0};
  std::string token(64, fill);
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
  token.replace(0, tag.size(), tag);
  return token;
}

std::uint16_t free_port() {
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

ScratchDir::ScratchDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() /
          ("tovir-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Exit run_worker_to_exit(const std::vector<std::string>& args,
                        const std::optional<std::string>& token, int timeout_ms) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = spawn(args, token, pipe_fds[1]);
  ::close(pipe_fds[1]);
  Exit exit;
  reap(pid, timeout_ms, exit.status, exit.signal);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) exit.stderr_text.append(buf, n);
  ::close(pipe_fds[0]);
  return exit;
}

std::string send_raw(std::uint16_t port, const std::string& bytes, bool half_close,
                     int timeout_ms) {
  const int fd = connect_to(port);
  if (fd < 0) return "<connect failed>";
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the worker may close early on an overlong line
    sent += static_cast<std::size_t>(n);
  }
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string reply;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (::poll(&p, 1, std::max(left, 1)) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

Worker::Worker(std::filesystem::path vault_dir, std::string token)
    : vault_dir_(std::move(vault_dir)), token_(std::move(token)) {
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = free_port();
    pid_ = spawn({std::to_string(port_), vault_dir_.string()}, token_, -1);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    bool ready = false;
    while (Clock::now() < deadline) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) break;  // could not bind; try another port
      const int fd = connect_to(port_);
      if (fd >= 0) {
        ::close(fd);
        ready = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ready) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  if (pid_ < 0) throw std::runtime_error("worker did not start");
}

Worker::~Worker() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Worker::request_line(const std::string& line) {
  std::string reply = send_raw(port_, line + "\n");
  if (!reply.empty() && reply.back() == '\n') reply.pop_back();
  log_exchange(line, reply);
  return reply;
}

nlohmann::json Worker::request(const nlohmann::json& command) {
  const nlohmann::json envelope = {{"auth", token_}, {"command", command}};
  const std::string reply = request_line(envelope.dump());
  if (reply.empty()) {
    ADD_FAILURE() << "no reply to " << command.dump().substr(0, 200);
    return nullptr;
  }
  return nlohmann::json::parse(reply);
}

nlohmann::json Worker::call(const nlohmann::json& command) {
  nlohmann::json reply = request(command);
  if (!reply.is_object() || reply.value("ok", false) != true) {
    ADD_FAILURE() << "command " << command.dump().substr(0, 200) << " failed: " << reply.dump();
    return nullptr;
  }
  return reply["value"];
}

std::string Worker::call_error(const nlohmann::json& command) {
  nlohmann::json reply = request(command);
  if (!reply.is_object() || reply.value("ok", true) != false) {
    ADD_FAILURE() << "command " << command.dump().substr(0, 200)
                  << " unexpectedly succeeded: " << reply.dump().substr(0, 300);
    return "";
  }
  return reply["error"].get<std::string>();
}

int Worker::wait_exit(int timeout_ms) {
  if (!exited_) {
    int sig = 0;
    reap(pid_, timeout_ms, status_, sig);
    exited_ = true;
  }
  return status_;
}

bool Worker::running() {
  if (exited_) return false;
  int raw = 0;
  if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
    exited_ = true;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return false;
  }
  return true;
}

nlohmann::json bytes_json(const std::vector<std::uint8_t>& bytes) {
  nlohmann::json a = nlohmann::json::array();
  for (auto b : bytes) a.push_back(b);
  return a;
}

std::vector<std::uint8_t> json_bytes(const nlohmann::json& value) {
  std::vector<std::uint8_t> out;
  for (const auto& v : value) out.push_back(v.get<std::uint8_t>());
  return out;
}

}  // namespace tovir::testing
