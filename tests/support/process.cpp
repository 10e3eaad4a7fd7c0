#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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

ScratchDir::ScratchDir(bool in_memory) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  std::error_code ec;
  const std::filesystem::path base = in_memory && std::filesystem::is_directory("/dev/shm", ec)
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
  path_ = base /
          ("tovir-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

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

bool runs_windows_program(const std::vector<std::string>& command) {
  return std::any_of(command.begin(), command.end(),
                     [](const std::string& part) { return part.ends_with(".exe"); });
}

bool worker_runs_under_wine() { return runs_windows_program(worker_command()); }

pid_t spawn(const std::vector<std::string>& command, const std::vector<std::string>& args,
            const std::optional<std::string>& token, int stderr_fd) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).substr(0, kTokenVariable.size()) != kTokenVariable) {
      env_strings.emplace_back(*e);
    }
  }
  if (token) env_strings.push_back(std::string(kTokenVariable) + *token);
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
    ::dup2(devnull, 1);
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
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::vector<std::string> command = worker_command();
  const pid_t pid = spawn(command, args, token, pipe_fds[1]);
  ::close(pipe_fds[1]);
  Exit exit = reap(pid, timeout_ms);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) {
    exit.stderr_text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (runs_windows_program(command)) {
    // The Windows C runtime writes text-mode line ends.
    for (std::size_t at; (at = exit.stderr_text.find("\r\n")) != std::string::npos;) {
      exit.stderr_text.erase(at, 1);
    }
  }
  return exit;
}

WorkerProcess::WorkerProcess(std::filesystem::path vault_dir, std::string token,
                             std::vector<std::string> command)
    : vault_dir_(std::move(vault_dir)), token_(std::move(token)) {
  if (command.empty()) command = worker_command();
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = free_port();
    pid_ = spawn(command, {std::to_string(port_), vault_dir_.string()}, token_);
    // A worker under an emulator takes longer to come up than a native one.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    bool ready = false;
    while (Clock::now() < deadline) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) break;  // could not bind; try another port
      const int fd = connect_loopback_fd(port_);
      if (fd >= 0) {
        ::close(fd);
        ready = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ready) {
      kill_now(pid_);
      pid_ = -1;
    }
  }
  if (pid_ < 0) throw std::runtime_error("worker did not start");
}

WorkerProcess::~WorkerProcess() {
  if (pid_ > 0 && !exited_) kill_now(pid_);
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
