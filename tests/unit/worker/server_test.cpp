// The connection loop run in this process, with its clock and limits under the test's control:
// what depends on time is checked without waiting for it.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/secure.hpp"
#include "platform/clock.hpp"
#include "platform/net.hpp"
#include "worker/server.hpp"

namespace tovir::worker {
namespace {

const std::string kToken(64, 'k');
constexpr std::string_view kVaultLocked =
    R"json({"error":"Operation(\"vault locked\")","ok":false})json";

// The monotonic clock stands still until the test moves it; the wall clock is the system's.
class TestClock : public platform::ClockSource {
 public:
  TestClock() { platform::set_clock_source(this); }
  ~TestClock() override { platform::set_clock_source(nullptr); }
  std::int64_t monotonic_ms() noexcept override { return now_.load(); }
  std::uint64_t unix_seconds() noexcept override {
    return static_cast<std::uint64_t>(std::time(nullptr));
  }
  void advance(std::int64_t ms) { now_ += ms; }

 private:
  std::atomic<std::int64_t> now_{1'000'000};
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
    const std::int64_t deadline = real_now() + 10'000;
    EXPECT_TRUE(platform::write_all(*connection, as_bytes(line), deadline));
    std::string reply;
    std::uint8_t chunk[4096];
    std::size_t got = 0;
    while (platform::read_some(*connection, chunk, deadline, got) == platform::ReadStatus::Data) {
      reply.append(reinterpret_cast<const char*>(chunk), got);
    }
    if (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return reply;
  }

  // The test clock stands still, so waits in the test use the system's.
  static std::int64_t real_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int status_ = -1;
};

TEST_F(ServerLoop, IdleVaultLocksAfterTheIdlePeriodAndAnyRequestRestartsIt) {
  // The deadlines of connections would also move with the clock: only the idle lock is tested
  // here, with the clock moved only between requests.
  TestClock time;
  start();
  const std::string created =
      request(R"({"op":"create","handle":"alice","passphrase":"correct horse battery staple"})");
  ASSERT_EQ(created.rfind(R"({"ok":true)", 0), 0u) << created;

  time.advance(16'000);
  ASSERT_EQ(request(R"({"op":"ping"})"), R"({"ok":true,"value":{"ready":true}})");
  time.advance(16'000);
  // 32 s after create, 16 s after the ping: still unlocked.
  EXPECT_NE(request(R"({"op":"status"})").find(R"("handle":"alice")"), std::string::npos);
  time.advance(29'999);
  EXPECT_NE(request(R"({"op":"status"})").find(R"("handle":"alice")"), std::string::npos);
  time.advance(30'000);
  EXPECT_EQ(request(R"({"op":"status"})"), kVaultLocked);
  // The lock freed the directory with the vault: it opens again.
  const std::string opened =
      request(R"({"op":"open","passphrase":"correct horse battery staple"})");
  EXPECT_EQ(opened.rfind(R"({"ok":true)", 0), 0u) << opened;
}

}  // namespace
}  // namespace tovir::worker
