// Many clients at once: a client that sends nothing, or never reads its reply, holds up nobody
// else; the number of open connections is bounded; and every reply arrives whole, even when the
// client sent more than its request line.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "integration/parties.hpp"
#include "integration/worker_harness.hpp"

namespace tovir::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The request line for `command`, its line feed included.
std::string envelope(const Worker& w, const json& command) {
  return json{{"auth", w.token()}, {"command", command}}.dump() + "\n";
}

// The reply line to `command`, without its line feed.
std::string reply_to(Worker& w, const json& command) {
  return w.request_line(json{{"auth", w.token()}, {"command", command}}.dump());
}

// A connection the test keeps open.
struct Held {
  int fd = -1;
  explicit Held(std::uint16_t port) : fd(connect_loopback_fd(port)) {}
  ~Held() {
    if (fd >= 0) ::close(fd);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  void send(const std::string& bytes) const {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // True when the worker has closed this connection (end of stream or reset), within `wait`.
  bool closed_by_worker(std::chrono::milliseconds wait) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK) <= 0;
  }
};

// The median time of several pings, each over its own connection. A client that held the
// worker up would delay every one of them by seconds (the 3 s and 5 s time-outs); the median
// keeps a busy machine's scheduling hiccups out of the figure.
std::chrono::milliseconds median_ping(Worker& w) {
  std::vector<Clock::duration> times;
  for (int i = 0; i < 9; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(reply_to(w, {{"op", "ping"}}), R"({"ok":true,"value":{"ready":true}})");
    times.push_back(Clock::now() - start);
  }
  std::nth_element(times.begin(), times.begin() + 4, times.end());
  return std::chrono::duration_cast<std::chrono::milliseconds>(times[4]);
}

// Sends texts until `pending` answers with at least `bytes` bytes, or until the vault is full
// (the send that does not fit is refused and changes nothing). Returns the `pending` reply.
std::string grow_pending(Party& alice, std::size_t bytes) {
  const json send = {{"op", "send"}, {"text", std::string(4000, 'p')}};
  for (int sent = 0;; ++sent) {
    if (sent % 20 == 0) {
      const std::string pending = reply_to(*alice.worker, {{"op", "pending"}});
      if (pending.size() >= bytes) return pending;
    }
    const json reply = alice.worker->request(send);
    if (reply.value("ok", false)) continue;
    EXPECT_EQ(reply["error"], "CapacityReached");
    return reply_to(*alice.worker, {{"op", "pending"}});
  }
}

TEST(Connections, SilentClientsAndClientsThatNeverReadDoNotDelayOthers) {
  Party alice("alice");
  Party bob("bob");
  pair(bob, alice);
  const std::string reply = grow_pending(alice, 3'000'000);
  ASSERT_GE(reply.size(), 3'000'000u);

  std::vector<std::unique_ptr<Held>> clients;
  for (int i = 0; i < 32; ++i) clients.push_back(std::make_unique<Held>(alice.worker->port()));
  // Eight clients ask for the 3 MB reply and never read it.
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Held>(alice.worker->port()));
    clients.back()->send(envelope(*alice.worker, {{"op", "pending"}}));
  }
  std::this_thread::sleep_for(200ms);  // let the worker take them all in
  EXPECT_LT(median_ping(*alice.worker), 50ms);
}

TEST(Connections, BeyondTheLimitTheOldestClientStillSendingIsDropped) {
  ScratchDir dir;
  Worker w(dir.path());
  std::vector<std::unique_ptr<Held>> clients;
  for (int i = 0; i < 70; ++i) clients.push_back(std::make_unique<Held>(w.port()));
  // Requests keep being served...
  EXPECT_EQ(w.call({{"op", "ping"}})["ready"], true);
  // ...and the first connections made room: the worker closed them well before their 3 s.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(clients[i]->closed_by_worker(1s)) << i;
  EXPECT_FALSE(clients.back()->closed_by_worker(100ms));
  // A kept connection still gets its answer.
  clients.back()->send(envelope(w, {{"op", "ping"}}));
  std::string got;
  char buf[256];
  pollfd p{clients.back()->fd, POLLIN, 0};
  while (::poll(&p, 1, 2000) > 0) {
    const ssize_t n = ::recv(clients.back()->fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "{\"ok\":true,\"value\":{\"ready\":true}}\n");
}

TEST(Connections, ALargeReplyArrivesWholeWhenTheClientSentMoreThanItsLine) {
  Party alice("alice");
  Party bob("bob");
  pair(bob, alice);
  const std::string expected = grow_pending(alice, 2'000'000) + "\n";
  // The request line, then more bytes than one read takes in: left unread, they would turn the
  // worker's close into a reset that cuts the reply short.
  const std::string request =
      envelope(*alice.worker, {{"op", "pending"}}) + std::string(300'000, 'x');
  EXPECT_EQ(exchange(alice.worker->port(), request), expected);
}

}  // namespace
}  // namespace tovir::testing
