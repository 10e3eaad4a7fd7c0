#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/loopback.hpp"

namespace tovir::testing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTokenVariable = "TOVIR_CORE_TOKEN=";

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

std::vector<std::string> worker_command() {
  if (const char* command = std::getenv("TOVIR_WORKER_COMMAND"); command && *command) {
    std::vector<std::string> parts;
    std::istringstream words(command);
    for (std::string word; words >> word;) parts.push_back(word);
    return parts;
  }
  return native_worker_command();
}

std::vector<std::string> native_worker_command() { return {TOVIR_WORKER_PATH}; }

std::string ctl_path() { return TOVIR_CTL_PATH; }

bool runs_windows_program(const std::vector<std::string>& command) {
  return std::any_of(command.begin(), command.end(),
                     [](const std::string& part) { return part.ends_with(".exe"); });
}

bool worker_runs_under_wine() { return runs_windows_program(worker_command()); }

pid_t spawn(const std::vector<std::string>& command, const std::vector<std::string>& args,
            const std::optional<std::string>& token, int stderr_fd, int stdout_fd,
            const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).substr(0, kTokenVariable.size()) != kTokenVariable) {
      env_strings.emplace_back(*e);
    }
  }
  if (token) env_strings.push_back(std::string(kTokenVariable) + *token);
  env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = command;
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(stderr_fd >= 0 ? stderr_fd : devnull, 2);
    ::dup2(devnull, 0);
    ::dup2(stdout_fd >= 0 ? stdout_fd : devnull, 1);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

Exit reap(pid_t pid, int timeout_ms) {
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
  Exit exit;
  if (WIFEXITED(raw)) {
    exit.status = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    exit.signal = WTERMSIG(raw);
  }
  return exit;
}

void kill_now(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

Exit run_worker_to_exit(const std::vector<std::string>& args,
                        const std::optional<std::string>& token, int timeout_ms) {
  int err_fds[2];
  int out_fds[2];
  if (::pipe2(err_fds, O_CLOEXEC) != 0 || ::pipe2(out_fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  const std::vector<std::string> command = worker_command();
  const pid_t pid = spawn(command, args, token, err_fds[1], out_fds[1]);
  ::close(err_fds[1]);
  ::close(out_fds[1]);
  Exit exit = reap(pid, timeout_ms);
  const auto drain = [](int fd, std::string& text) {
    // The worker has ended; anything still holding the pipe open (an emulator's helpers) must
    // not keep the test waiting.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  };
  drain(err_fds[0], exit.stderr_text);
  drain(out_fds[0], exit.stdout_text);
  if (runs_windows_program(command)) {
    // The Windows C runtime writes text-mode line ends.
    for (std::string* text : {&exit.stderr_text, &exit.stdout_text}) {
      for (std::size_t at; (at = text->find("\r\n")) != std::string::npos;) text->erase(at, 1);
    }
  }
  return exit;
}

std::uint16_t read_announced_port(int stdout_fd, int timeout_ms, std::string* line) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string text;
  // One byte at a time: nothing after the line feed is taken from the pipe.
  while (text.empty() || text.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{stdout_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (::read(stdout_fd, &c, 1) != 1) break;
    text.push_back(c);
  }
  if (line != nullptr) *line = text;
  // {"port":N} and a line feed (a carriage return before it from a Windows worker).
  static constexpr std::string_view kPrefix = "{\"port\":";
  std::string_view rest(text);
  if (!rest.starts_with(kPrefix)) return 0;
  rest.remove_prefix(kPrefix.size());
  unsigned value = 0;
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 5) {
    value = value * 10 + static_cast<unsigned>(rest[digits] - '0');
    ++digits;
  }
  rest.remove_prefix(digits);
  if (digits == 0 || value == 0 || value > 65535) return 0;
  if (rest != "}\n" && rest != "}\r\n") return 0;
  return static_cast<std::uint16_t>(value);
}

WorkerProcess::WorkerProcess(std::filesystem::path vault_dir, std::string token,
                             std::vector<std::string> command)
    : vault_dir_(std::move(vault_dir)), token_(std::move(token)) {
  if (command.empty()) command = worker_command();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = spawn(command, {"0", vault_dir_.string()}, token_, -1, pipe_fds[1]);
  ::close(pipe_fds[1]);
  stdout_fd_ = pipe_fds[0];
  // A worker under an emulator takes longer to come up than a native one.
  std::string first_line;
  port_ = read_announced_port(stdout_fd_, 30000, &first_line);
  if (port_ == 0) {
    // Say which way it failed: a worker (or emulator) that ended, one that wrote something else,
    // or one that stayed silent.
    // (A worker whose output ended is given a moment to be reaped.)
    int raw = 0;
    std::string how;
    bool ended = false;
    for (int waited = 0; waited < 1000 && !ended; waited += 10) {
      ended = ::waitpid(pid_, &raw, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended) {
      how = WIFEXITED(raw) ? "exited with status " + std::to_string(WEXITSTATUS(raw))
                           : "died of signal " + std::to_string(WTERMSIG(raw));
    } else {
      how = "was still running";
      kill_now(pid_);
    }
    ::close(stdout_fd_);
    throw std::runtime_error("worker did not start: it wrote \"" + first_line + "\" and " + how);
  }
}

WorkerProcess::~WorkerProcess() {
  if (pid_ > 0 && !exited_) kill_now(pid_);
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

std::string WorkerProcess::rest_of_stdout(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string text;
  char buf[256];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{stdout_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::string WorkerProcess::line(const std::string& command_json) const {
  return "{\"auth\":\"" + token_ + "\",\"command\":" + command_json + "}\n";
}

int WorkerProcess::wait_exit(int timeout_ms) {
  if (!exited_) {
    status_ = reap(pid_, timeout_ms).status;
    exited_ = true;
  }
  return status_;
}

bool WorkerProcess::running() {
  if (exited_) return false;
  int raw = 0;
  if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
    exited_ = true;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return false;
  }
  return true;
}

void WorkerProcess::kill() {
  if (pid_ > 0 && !exited_) {
    kill_now(pid_);
    exited_ = true;
    status_ = -1;
  }
}

}  // namespace tovir::testing
