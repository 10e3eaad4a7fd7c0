#include "bin/core-worker/server.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bin/core-worker/dispatcher.hpp"
#include "protocol/protocol.hpp"
#include "common/utf8.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/memory.hpp"
#include "platform/net.hpp"

namespace tovir::worker {

namespace {

constexpr const char* kTokenVariable = "TOVIR_CORE_TOKEN";
constexpr int kListenBacklog = 128;
constexpr int kAcceptPollMs = 25;
constexpr std::int64_t kIdleLockMs = 30'000;
constexpr std::int64_t kReceiveTimeoutMs = 3000;
constexpr std::int64_t kSendTimeoutMs = 5000;
constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kLineLimit = 131072;  // the terminating line feed included
constexpr std::size_t kTokenLength = 64;

int fatal(const std::string& description) {
  std::fprintf(stderr, "Error: %s\n", description.c_str());
  std::fflush(stderr);
  return 1;
}

// Messages written as a quoted literal, the way the front end has always seen them.
std::string quoted(std::string_view message) { return "\"" + std::string(message) + "\""; }

// An unsigned 16-bit decimal: an optional '+', then one or more ASCII digits. No white space.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected("invalid digit found in string");
  std::uint32_t value = 0;
  bool too_large = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      too_large = true;
      value = 65536;  // keep it bounded while the remaining characters are checked
    }
  }
  if (too_large) return std::unexpected("number too large to fit in target type");
  return static_cast<std::uint16_t>(value);
}

// Reads one request line: at most kLineLimit + 1 bytes in chunks of at most kReadChunk, stopping
// at the first line feed, the peer's close, the byte cap or the overall receive deadline.
// Returns false when no acceptable line arrived.
bool read_request_line(const platform::Socket& connection, SecretBytes& line) {
  const std::int64_t deadline = platform::monotonic_ms() + kReceiveTimeoutMs;
  const std::size_t cap = kLineLimit + 1;
  line.clear();
  line.reserve(cap);
  while (line.size() < cap) {
    const std::size_t start = line.size();
    const std::size_t want = std::min(kReadChunk, cap - start);
    line.resize(start + want);
    std::size_t got = 0;
    const auto status = platform::read_some(
        connection, std::span<std::uint8_t>(line.data() + start, want), deadline, got);
    line.resize(start + got);
    if (status != platform::ReadStatus::Data) break;
    for (std::size_t i = start; i < line.size(); ++i) {
      if (line[i] == '\n') {
        line.resize(i + 1);  // bytes after the first line feed are discarded
        return line.size() <= kLineLimit;
      }
    }
  }
  return false;
}

class Worker {
 public:
  Worker(platform::Socket listener, std::string vault_dir, SecretString token)
      : listener_(std::move(listener)), vault_dir_(std::move(vault_dir)),
        token_(std::move(token)) {}

  ~Worker() {
    slot_.release();
    listener_.close();
    wipe(token_);
  }

  int serve() {
    while (true) {
      if (!slot_.empty() && platform::monotonic_ms() - last_activity_ >= kIdleLockMs) {
        slot_.release();
      }
      auto connection = platform::accept_within(listener_, kAcceptPollMs);
      if (!connection) return fatal(connection.error().describe());
      if (!connection->valid()) continue;
      if (handle(*connection)) return 0;
    }
  }

 private:
  // Serves one connection completely. Returns true after an protocol::authenticated shutdown.
  bool handle(platform::Socket& connection) {
    SecretBytes line;
    if (!read_request_line(connection, line)) {
      wipe(line);
      return false;  // silent close
    }
    bool stop = false;
    SecretString response;
    auto request = protocol::decode_request(as_text(line));
    wipe(line);
    if (!request || !protocol::authenticated(*request, token_)) {
      response = protocol::encode_failure(protocol::kRefusal);
    } else {
      last_activity_ = platform::monotonic_ms();
      stop = std::holds_alternative<protocol::ShutdownCommand>(request->command.value);
      auto result = dispatch(std::move(request->command), slot_, vault_dir_);
      response = result ? protocol::encode_success(*result) : protocol::encode_failure(result.error().to_text());
    }
    if (request) wipe(request->auth);
    response.push_back('\n');
    platform::write_all(connection, as_bytes(response),
                        platform::monotonic_ms() + kSendTimeoutMs);
    wipe(response);
    connection.close();
    return stop;
  }

  platform::Socket listener_;
  std::string vault_dir_;
  SecretString token_;
  ClientSlot slot_;
  std::int64_t last_activity_ = platform::monotonic_ms();
};

}  // namespace

int run_worker(int argc, char** argv) {
  platform::ignore_broken_pipes();
  platform::keep_freed_memory();
  // An argument that is not valid UTF-8 cannot name a port or a directory the front end meant;
  // it stops the process abnormally, before anything else happens.
  for (int i = 1; i < argc && i <= 2; ++i) {
    if (!is_valid_utf8(argv[i])) std::abort();
  }
  if (argc < 2) return fatal(quoted("missing local port"));
  const auto port = parse_port(argv[1]);
  if (!port) return fatal(port.error());
  if (argc < 3) return fatal(quoted("missing local vault directory"));
  std::string vault_dir = argv[2];

  auto token = platform::take_env(kTokenVariable);
  if (!token) {
    return fatal(token.error() == platform::EnvError::NotPresent
                     ? "environment variable not found"
                     : "environment variable was not valid unicode");
  }
  if (token->size() != kTokenLength) {
    wipe(*token);
    return fatal(quoted("invalid local capability"));
  }

  auto listener = platform::listen_loopback(*port, kListenBacklog);
  if (!listener) {
    wipe(*token);
    return fatal(listener.error().describe());
  }
  Worker worker(std::move(*listener), std::move(vault_dir), std::move(*token));
  return worker.serve();
}

}  // namespace tovir::worker
