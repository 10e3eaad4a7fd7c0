// The connection loop run in this process, with its clock and limits under the test's control:
// what depends on time is checked without waiting for it.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/secure.hpp"
#include "platform/clock.hpp"
#include "platform/net.hpp"
#include "platform/system_clock.hpp"
#include "worker/server.hpp"

namespace tovir::worker {
namespace {

const std::string kToken(64, 'k');
constexpr std::string_view kVaultLocked =
    R"json({"error":"Operation(\"vault locked\")","ok":false})json";

// The one clock of these tests, for the worker and the test's client alike: the system's
// monotonic clock plus an offset that the test moves forward to skip the idle period. Time keeps
// flowing underneath, so the connections' deadlines and the client's waits work as in production;
// only the jumps are the test's.
class ShiftedClock : public platform::ClockSource {
 public:
  ShiftedClock() { platform::set_clock_source(this); }
  ~ShiftedClock() override { platform::set_clock_source(nullptr); }
  ShiftedClock(const ShiftedClock&) = delete;
  ShiftedClock& operator=(const ShiftedClock&) = delete;
  std::int64_t monotonic_ms() noexcept override {
    return platform::detail::system_monotonic_ms() + offset_.load();
  }
  std::uint64_t unix_seconds() noexcept override {
    return platform::detail::system_unix_seconds();
  }
  void advance(std::int64_t ms) { offset_ += ms; }

 private:
  std::atomic<std::int64_t> offset_{0};
};

class ServerLoop : public ::testing::Test {
 protected:
  void start(ServerSettings settings = {}) {
    platform::init_sockets();
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("tovir-server-" + std::to_string(rd()) + std::to_string(rd()));
    auto listener = platform::listen_loopback(0, 128);
    ASSERT_TRUE(listener);
    port_ = *platform::local_port(*listener);
    server_ = std::make_unique<Server>(std::move(*listener), dir_.string(), SecretString(kToken),
                                       settings);
    thread_ = std::thread([this] { status_ = server_->serve(); });
  }

  void TearDown() override {
    if (thread_.joinable()) {
      request(R"({"op":"shutdown"})");
      thread_.join();
      EXPECT_EQ(status_, 0);
    }
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // One request over its own connection; the reply line without its line feed.
  std::string request(const std::string& command) {
    const std::string line = "{\"auth\":\"" + kToken + "\",\"command\":" + command + "}\n";
    auto connection = platform::connect_loopback(port_);
    EXPECT_TRUE(connection);
    if (!connection) return {};
    const std::int64_t deadline = platform::monotonic_ms() + 10'000;
    EXPECT_TRUE(platform::send_all(*connection, as_bytes(line), deadline));
    std::string reply;
    std::uint8_t chunk[4096];
    std::size_t got = 0;
    while (platform::read_some(*connection, chunk, deadline, got) == platform::ReadStatus::Data) {
      reply.append(reinterpret_cast<const char*>(chunk), got);
    }
    if (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return reply;
  }

  // Declared first, so that it outlives the worker's thread, which reads it.
  ShiftedClock clock_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int status_ = -1;
};

TEST_F(ServerLoop, IdleVaultLocksAfterTheIdlePeriodAndAnyRequestRestartsIt) {
  // The clock jumps only between requests, so no connection's deadline is skipped over.
  ShiftedClock& time = clock_;
  start();
  const std::string created =
      request(R"({"op":"create","handle":"alice","passphrase":"correct horse battery staple"})");
  ASSERT_EQ(created.rfind(R"({"ok":true)", 0), 0u) << created;

  time.advance(16'000);
  ASSERT_EQ(request(R"({"op":"ping"})"), R"({"ok":true,"value":{"ready":true}})");
  time.advance(16'000);
  // 32 s after create, 16 s after the ping: still unlocked.
  EXPECT_NE(request(R"({"op":"status"})").find(R"("handle":"alice")"), std::string::npos);
  // Just under the period (time flows on underneath, by a few milliseconds per request).
  time.advance(29'000);
  EXPECT_NE(request(R"({"op":"status"})").find(R"("handle":"alice")"), std::string::npos);
  time.advance(30'000);
  EXPECT_EQ(request(R"({"op":"status"})"), kVaultLocked);
  // The lock freed the directory with the vault: it opens again.
  const std::string opened =
      request(R"({"op":"open","passphrase":"correct horse battery staple"})");
  EXPECT_EQ(opened.rfind(R"({"ok":true)", 0), 0u) << opened;
}

// A connection the test keeps open, on the test's side.
class FrontEnd {
 public:
  explicit FrontEnd(std::uint16_t port) {
    auto s = platform::connect_loopback(port);
    EXPECT_TRUE(s);
    if (s) socket_ = std::move(*s);
  }
  void send(std::string_view bytes) {
    EXPECT_TRUE(platform::send_all(socket_, as_bytes(bytes), platform::monotonic_ms() + 10'000));
  }
  // Reads up to and including the next line feed; "" when the worker closed first.
  std::string line() {
    std::string out;
    std::uint8_t c = 0;
    std::size_t got = 0;
    const std::int64_t deadline = platform::monotonic_ms() + 10'000;
    while (platform::read_some(socket_, std::span(&c, 1), deadline, got) ==
           platform::ReadStatus::Data) {
      out.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    return out;
  }
  // Whether the worker has closed this connection: end of stream (or a failure) is waiting.
  bool closed_by_worker() {
    platform::Readiness r{&socket_, true, false};
    EXPECT_TRUE(platform::wait_ready(std::span(&r, 1), 0));
    return r.readable;
  }

 private:
  platform::Socket socket_;
};

TEST_F(ServerLoop, AConnectionWhoseReplyIsOutMakesWayBeforeOneStillSendingItsRequest) {
  ServerSettings settings;
  settings.max_connections = 2;
  settings.request_timeout_ms = 600'000;
  settings.drain_timeout_ms = 600'000;
  start(settings);
  const std::string ping = "{\"auth\":\"" + kToken + "\",\"command\":{\"op\":\"ping\"}}\n";
  const std::string ready = "{\"ok\":true,\"value\":{\"ready\":true}}\n";

  FrontEnd sending(port_);  // still sending its request
  std::vector<std::unique_ptr<FrontEnd>> answered;
  for (int i = 0; i < 3; ++i) {
    // Each new connection needs room: the one answered before it (which keeps its connection
    // open and the worker discarding what it might still send) makes way, never the one still
    // sending, which is older. The reply says the worker has made room for the new one.
    answered.push_back(std::make_unique<FrontEnd>(port_));
    answered.back()->send(ping);
    EXPECT_EQ(answered.back()->line(), ready) << i;
    EXPECT_FALSE(sending.closed_by_worker()) << i;
  }
  // The connection still sending was kept all along and is served when its line is complete.
  sending.send(ping);
  EXPECT_EQ(sending.line(), ready);
}

}  // namespace
}  // namespace tovir::worker
