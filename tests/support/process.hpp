#pragma once
// Processes (and, through temp_dir.hpp, scratch directories) for the tests and benchmarks that start the real worker.
//
// The worker's command is TOVIR_WORKER_COMMAND from the environment when it is set (for example a
// wine runner followed by core-worker.exe, so that the same tests serve the Windows build), and
// otherwise the worker built beside the tests.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tovir::testing {

/// A 64-byte token that differs per call.
std::string make_token(char fill = 't');

/// A loopback port that was free a moment ago (another program may take it meanwhile: only for
/// tests of a worker started on a port given to it).
std::uint16_t free_port();

/// The command that starts the worker (program and leading arguments).
std::vector<std::string> worker_command();

/// The worker built beside the tests, whatever TOVIR_WORKER_COMMAND says.
std::vector<std::string> native_worker_command();

/// The tovir-ctl program built beside the tests.
std::string ctl_path();

/// Whether `command` runs a Windows program (an .exe, under wine).
bool runs_windows_program(const std::vector<std::string>& command);

/// Whether the worker of worker_command() is the Windows one under wine: tests of facts about a
/// Linux process (its /proc entries, its signals, its file modes) skip themselves then.
bool worker_runs_under_wine();

/// A child process: `command` with `args` after it, the caller's environment without
/// TOVIR_CORE_TOKEN plus TOVIR_CORE_TOKEN=`token` when given and then `extra_env` ("NAME=VALUE"
/// entries, duplicates allowed), standard input on /dev/null, and standard output and error on
/// `stdout_fd` and `stderr_fd` (each /dev/null when negative).
pid_t spawn(const std::vector<std::string>& command, const std::vector<std::string>& args,
            const std::optional<std::string>& token, int stderr_fd = -1, int stdout_fd = -1,
            const std::vector<std::string>& extra_env = {});

/// The port a worker started with port 0 announces: the first line of its standard output
/// (read from `stdout_fd` within `timeout_ms`) parsed as {"port":N}; 0 when no such line came
/// (the worker ended, or said something else). `line` receives the line as read.
std::uint16_t read_announced_port(int stdout_fd, int timeout_ms, std::string* line = nullptr);

/// How a process ended.
struct Exit {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal, if any
  std::string stderr_text;
  std::string stdout_text;
};

/// Waits for `pid` up to `timeout_ms` and kills it after that.
Exit reap(pid_t pid, int timeout_ms);

/// Kills `pid` at once (SIGKILL) and reaps it.
void kill_now(pid_t pid);

/// Runs the worker with `args` and `token` to its end (killing it after `timeout_ms`), with its
/// standard error and output captured (a Windows worker's CRLF line ends read as LF).
Exit run_worker_to_exit(const std::vector<std::string>& args,
                        const std::optional<std::string>& token, int timeout_ms = 5000);

/// A running worker process, started on `vault_dir` by `command` (by default worker_command())
/// with port 0: it listens on a port the system chose and announces it on its standard output,
/// which this reads. It answers connections when the constructor returns. The destructor kills it
/// if it still runs.
class WorkerProcess {
 public:
  explicit WorkerProcess(std::filesystem::path vault_dir, std::string token = make_token(),
                         std::vector<std::string> command = {});
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& token() const { return token_; }
  const std::filesystem::path& vault_dir() const { return vault_dir_; }

  /// The request line (with its line feed) for a command given as JSON text.
  std::string line(const std::string& command_json) const;

  /// Waits for the process to exit and returns its status (-1 if killed by a signal).
  int wait_exit(int timeout_ms = 10000);
  bool running();
  /// Kills the process at once.
  void kill();
  /// What the worker wrote to its standard output after the announcement, until it closed it
  /// (it ended) or `timeout_ms` passed.
  std::string rest_of_stdout(int timeout_ms = 10000);

 private:
  std::filesystem::path vault_dir_;
  std::string token_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;  // the read end of the worker's standard output
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace tovir::testing
