#pragma once
// The real worker binary for benchmarks, driven over loopback the way a front end does (one
// connection per request). Built on the tests' process and socket helpers.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/loopback.hpp"
#include "support/process.hpp"

namespace tovir::bench {

using testing::bytes_json_text;

/// The `open` command for the vaults the benchmarks build (their passphrase).
inline const std::string kOpenRequest =
    R"({"op":"open","passphrase":"correct horse battery staple"})";

/// Bytes as the protocol's JSON array of numbers.
template <class ByteRange>
std::string bytes_json(const ByteRange& b) {
  return bytes_json_text(b);
}

/// One request: connect, send the line, read until the server closes.
inline std::string round_trip(std::uint16_t port, const std::string& line) {
  std::string reply = testing::exchange(port, line);
  if (reply == "<connect failed>") throw std::runtime_error("connect failed");
  return reply;
}

/// A worker process for the length of a benchmark; asked to shut down at the end.
class WorkerProcess {
 public:
  explicit WorkerProcess(const std::filesystem::path& vault_dir)
      : process_((std::filesystem::create_directories(vault_dir), vault_dir),
                 std::string(64, 'b')) {}
  ~WorkerProcess() {
    try {
      round_trip(process_.port(), line(R"({"op":"shutdown"})"));
      process_.wait_exit();
    } catch (const std::exception&) {
      process_.kill();  // the worker is gone or unreachable; never hang or throw here
    }
  }
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  std::uint16_t port() const { return process_.port(); }
  pid_t pid() const { return process_.pid(); }
  /// The request line (with line feed) for a command given as JSON text.
  std::string line(const std::string& command) const { return process_.line(command); }
  std::string send(const std::string& command) const { return round_trip(port(), line(command)); }

 private:
  testing::WorkerProcess process_;
};

}  // namespace tovir::bench
