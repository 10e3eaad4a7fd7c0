#pragma once
// Starts the real worker binary and talks to it over loopback TCP, as a front end would.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback.hpp"
#include "support/process.hpp"

namespace tovir::testing {

/// One raw exchange (see exchange()).
inline std::string send_raw(std::uint16_t port, const std::string& bytes, bool half_close = false,
                            int timeout_ms = 10000) {
  return exchange(port, bytes, half_close, timeout_ms);
}

/// A running worker process with the protocol's JSON on top.
class Worker {
 public:
  /// Starts a worker for `vault_dir` (by `command`, by default worker_command()) and waits until
  /// it accepts connections.
  explicit Worker(std::filesystem::path vault_dir, std::string token = make_token(),
                  std::vector<std::string> command = {})
      : process_(std::move(vault_dir), std::move(token), std::move(command)) {}

  std::uint16_t port() const { return process_.port(); }
  pid_t pid() const { return process_.pid(); }
  const std::string& token() const { return process_.token(); }
  const std::filesystem::path& vault_dir() const { return process_.vault_dir(); }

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
  int wait_exit(int timeout_ms = 10000) { return process_.wait_exit(timeout_ms); }
  bool running() { return process_.running(); }
  /// Kills the process at once, as a crash or power loss would stop it.
  void kill() { process_.kill(); }

 private:
  WorkerProcess process_;
};

/// SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);
/// A frame's id: the SHA-256 of its bytes (given as the protocol's array of integers).
std::string frame_id(const nlohmann::json& frame);

/// Byte strings in the request protocol are arrays of integers.
nlohmann::json bytes_json(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> json_bytes(const nlohmann::json& value);

}  // namespace tovir::testing
