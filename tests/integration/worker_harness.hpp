#pragma once
// Starts the real worker binary and talks to it over loopback TCP, as a front end would.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovir::testing {

/// A 64-byte token that differs per worker.
std::string make_token(char fill = 't');

/// A port that was free a moment ago.
std::uint16_t free_port();

/// A fresh scratch directory under the system temporary directory, removed on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Result of running the worker to completion.
struct Exit {
  int status = -1;     // exit status, or -1 when killed by a signal
  int signal = 0;      // the signal, if any
  std::string stderr_text;
};

/// Runs the worker with `args` (after the program name) and `token` in the environment (none when
/// nullopt), waits for it to end (killing it after `timeout_ms`) and returns how it ended.
Exit run_worker_to_exit(const std::vector<std::string>& args,
                        const std::optional<std::string>& token, int timeout_ms = 5000);

/// One raw exchange: connects, sends `bytes` as they are, optionally half-closes, and reads until
/// the worker closes. Returns what the worker sent (empty when it closed without a reply).
std::string send_raw(std::uint16_t port, const std::string& bytes, bool half_close = false,
                     int timeout_ms = 10000);

/// A running worker process on a free port.
class Worker {
 public:
  /// Starts a worker for `vault_dir` and waits until it answers ping.
  explicit Worker(std::filesystem::path vault_dir, std::string token = make_token());
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& token() const { return token_; }
  const std::filesystem::path& vault_dir() const { return vault_dir_; }

  /// Sends one request line (the line feed is added) and returns the reply line without its line
  /// feed ("" when the worker closed without replying).
  std::string request_line(const std::string& line);
  /// Sends {"auth":token,"command":command} and returns the parsed reply.
  nlohmann::json request(const nlohmann::json& command);
  /// The reply's value; fails the current test when the reply is not ok.
  nlohmann::json call(const nlohmann::json& command);
  /// The reply's error text; fails the current test when the reply is ok.
  std::string call_error(const nlohmann::json& command);

  /// Waits for the process to exit and returns its status (-1 if killed by a signal).
  int wait_exit(int timeout_ms = 10000);
  bool running();

 private:
  std::filesystem::path vault_dir_;
  std::string token_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

/// Byte strings in the request protocol are arrays of integers.
nlohmann::json bytes_json(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> json_bytes(const nlohmann::json& value);

}  // namespace tovir::testing
