// Many clients at once: a client that sends nothing, or never reads its reply, holds up nobody
// else; the number of open connections is bounded, and a local program without the token cannot
// use that bound to lock the front end out; and every reply arrives whole, even when the client
// sent more than its request line.

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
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

// A local program without the token that keeps `count` connections to the worker open, and opens
// a new one as soon as the worker drops one. With `junk_line` each connection sends a line the
// worker refuses and then neither reads nor closes; without, it sends nothing at all.
class Attack {
 public:
  Attack(std::uint16_t port, bool junk_line, std::size_t count)
      : port_(port), junk_line_(junk_line), count_(count), thread_([this] { run(); }) {}
  ~Attack() {
    stop_ = true;
    thread_.join();
  }
  Attack(const Attack&) = delete;
  Attack& operator=(const Attack&) = delete;

  /// Waits until every connection has been made once and, for junk lines, been answered: from
  /// then on the worker holds as many of them as it will.
  bool established(std::chrono::seconds wait) const {
    const auto deadline = Clock::now() + wait;
    while (!established_ && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return established_;
  }
  std::size_t renewals() const { return renewals_; }

 private:
  enum class Stage { Connecting, Held, Answered };
  struct Connection {
    int fd = -1;
    Stage stage = Stage::Connecting;
    Clock::time_point probed{};
  };

  Connection open_one() const {
    Connection c;
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      c.stage = Stage::Held;
      if (junk_line_) ::send(c.fd, "junk\n", 5, MSG_NOSIGNAL);
    }
    return c;
  }

  void run() {
    std::vector<Connection> connections;
    std::vector<pollfd> fds;
    std::size_t answered_once = 0;
    while (!stop_) {
      while (connections.size() < count_) connections.push_back(open_one());
      fds.clear();
      for (const Connection& c : connections) {
        // Once answered (or closed by the worker) a connection is only watched for its end:
        // level-triggered readiness of unread data would otherwise wake this loop at once.
        const short events = c.stage == Stage::Connecting ? POLLOUT
                             : c.stage == Stage::Held     ? POLLIN | POLLRDHUP
                                                          : 0;
        fds.push_back(pollfd{c.fd, events, 0});
      }
      ::poll(fds.data(), fds.size(), 2);
      const auto now = Clock::now();
      for (std::size_t i = 0; i < connections.size(); ++i) {
        Connection& c = connections[i];
        bool dropped = (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        if (!dropped && c.stage == Stage::Connecting && (fds[i].revents & POLLOUT) != 0) {
          c.stage = Stage::Held;
          if (junk_line_ && ::send(c.fd, "junk\n", 5, MSG_NOSIGNAL) != 5) dropped = true;
        } else if (!dropped && c.stage == Stage::Held &&
                   (fds[i].revents & (POLLIN | POLLRDHUP)) != 0) {
          c.stage = Stage::Answered;
          if (++answered_once >= count_) established_ = true;
        }
        // The worker's close of a connection it answered shows only when something is sent:
        // a byte now and then draws a reset once the worker has let go of it.
        if (!dropped && c.stage == Stage::Answered && now - c.probed >= 10ms) {
          c.probed = now;
          if (::send(c.fd, "x", 1, MSG_NOSIGNAL) != 1 && errno != EAGAIN) dropped = true;
        }
        if (dropped) {
          ::close(c.fd);
          c.fd = -1;
          ++renewals_;
        }
      }
      std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
      if (!junk_line_ && connections.size() >= count_) established_ = true;
    }
    for (const Connection& c : connections) ::close(c.fd);
  }

  std::uint16_t port_;
  bool junk_line_;
  std::size_t count_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> established_{false};
  std::atomic<std::size_t> renewals_{0};
  std::thread thread_;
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
  TempDir dir;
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

TEST(Connections, AProgramWithoutTheTokenCannotLockTheFrontEndOut) {
  // The program holds every connection it can (one more than the worker's bound) and renews each
  // one the moment the worker drops it, while the front end pings.
  const struct {
    const char* name;
    bool junk_line;
  } attacks[] = {
      {"refused lines held open", true},
      {"silent connections", false},
  };
  constexpr int kPings = 300;
  for (const auto& a : attacks) {
    TempDir dir;
    Worker w(dir.path());
    Attack attack(w.port(), a.junk_line, 65);
    ASSERT_TRUE(attack.established(30s)) << a.name;
    const std::string ping = envelope(w, {{"op", "ping"}});
    int answered = 0;
    std::vector<Clock::duration> times;
    for (int i = 0; i < kPings; ++i) {
      const auto start = Clock::now();
      const bool ok = exchange(w.port(), ping, false, 5000) ==
                      "{\"ok\":true,\"value\":{\"ready\":true}}\n";
      times.push_back(Clock::now() - start);
      answered += ok ? 1 : 0;
    }
    std::sort(times.begin(), times.end());
    const auto ms = [](Clock::duration d) {
      return std::chrono::duration<double, std::milli>(d).count();
    };
    const Clock::duration p99 = times[times.size() * 99 / 100];
    std::printf("[ figures  ] %s: %d of %d pings answered, median %.2f ms, 99th percentile "
                "%.2f ms, worst %.2f ms, %zu attacking connections renewed\n",
                a.name, answered, kPings, ms(times[times.size() / 2]), ms(p99), ms(times.back()),
                attack.renewals());
    EXPECT_GE(answered, kPings * 99 / 100) << a.name;
    // Generous against a loaded machine and the sanitizers (the worker alone answers in well
    // under 50 ms), and more so under wine, where every socket call goes through wine's server.
    EXPECT_LT(p99, worker_runs_under_wine() ? 3s : 1s) << a.name;
    EXPECT_TRUE(w.running()) << a.name;
  }
}

TEST(Connections, RunningOutOfDescriptorsPausesAcceptingInsteadOfEndingTheWorker) {
  if (worker_runs_under_wine()) GTEST_SKIP() << "a Linux process limit";
  TempDir dir;
  Worker w(dir.path());
  // Room for a few connections only: the worker runs out of descriptors while accepting.
  const rlimit few{16, 16};
  ASSERT_EQ(::prlimit(w.pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  {
    std::vector<std::unique_ptr<Held>> clients;
    for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<Held>(w.port()));
    // The worker takes what it can and goes on serving the connections it holds: the round
    // that reads this request also tries to accept the rest and runs out of descriptors.
    clients.front()->send(envelope(w, {{"op", "ping"}}));
    std::string got;
    char buf[256];
    pollfd p{clients.front()->fd, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0) {
      const ssize_t n = ::recv(clients.front()->fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "{\"ok\":true,\"value\":{\"ready\":true}}\n");
    EXPECT_TRUE(w.running());
  }
  // Once the clients are gone, every connection is taken again.
  EXPECT_TRUE(w.running());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(w.call({{"op", "ping"}})["ready"], true) << i;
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
