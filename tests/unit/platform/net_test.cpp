// The loopback sockets of the worker's connection loop and of its tools, on whichever system
// runs the tests: what each non-blocking call reports, and what waiting for readiness finds.

#include "platform/net.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/secure.hpp"
#include "platform/clock.hpp"

namespace tovir::platform {
namespace {

// One connection over loopback: the client's end and the server's, both non-blocking.
struct Pair {
  Socket listener;
  Socket client;
  Socket server;
};

class Net : public ::testing::Test {
 protected:
  Net() { init_sockets(); }

  static Pair connect_pair() {
    Pair p;
    auto listener = listen_loopback(0, 16);
    EXPECT_TRUE(listener) << listener.error().describe();
    if (!listener) return p;
    p.listener = std::move(*listener);
    auto client = connect_loopback(*local_port(p.listener));
    EXPECT_TRUE(client) << client.error().describe();
    if (!client) return p;
    p.client = std::move(*client);
    EXPECT_TRUE(readable(p.listener, 5000));
    auto server = accept_pending(p.listener);
    EXPECT_TRUE(server && server->valid());
    if (server) p.server = std::move(*server);
    return p;
  }

  static bool readable(const Socket& s, int timeout_ms) {
    Readiness r{&s, true, false};
    EXPECT_TRUE(wait_ready(std::span(&r, 1), timeout_ms).has_value());
    return r.readable;
  }

  static bool writable(const Socket& s, int timeout_ms) {
    Readiness r{&s, false, true};
    EXPECT_TRUE(wait_ready(std::span(&r, 1), timeout_ms).has_value());
    return r.writable;
  }

  // Receives what is there now (after waiting for it to be readable).
  static std::pair<Transfer, std::string> receive(const Socket& s) {
    readable(s, 5000);
    std::uint8_t buffer[256];
    std::size_t moved = 0;
    const Transfer t = receive_now(s, buffer, moved);
    return {t, std::string(reinterpret_cast<const char*>(buffer), moved)};
  }

  static std::int64_t in_ms(std::int64_t ms) { return monotonic_ms() + ms; }
};

TEST_F(Net, ListenerTakesPendingConnectionsWithoutWaiting) {
  auto listener = listen_loopback(0, 16);
  ASSERT_TRUE(listener) << listener.error().describe();
  const auto port = local_port(*listener);
  ASSERT_TRUE(port);
  EXPECT_NE(*port, 0);

  auto none = accept_pending(*listener);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->valid());
  EXPECT_FALSE(readable(*listener, 0));

  auto first = connect_loopback(*port);
  auto second = connect_loopback(*port);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(readable(*listener, 5000));
  std::vector<Socket> taken;
  for (int i = 0; i < 50 && taken.size() < 2; ++i) {
    auto accepted = accept_pending(*listener);
    ASSERT_TRUE(accepted);
    if (accepted->valid()) {
      taken.push_back(std::move(*accepted));
    } else {
      readable(*listener, 100);
    }
  }
  EXPECT_EQ(taken.size(), 2u);
  auto after = accept_pending(*listener);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->valid());
}

TEST_F(Net, APortIsTakenWhileItsListenerIsOpen) {
  auto first = listen_loopback(0, 16);
  ASSERT_TRUE(first);
  const std::uint16_t port = *local_port(*first);
  auto second = listen_loopback(port, 16);
  ASSERT_FALSE(second);
  // The worker reports this as one "Error: " line.
  const std::string text = second.error().describe();
  EXPECT_NE(text.find("(os error "), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;

  first->close();
  auto again = listen_loopback(port, 16);
  EXPECT_TRUE(again) << again.error().describe();
}

TEST_F(Net, TransfersInBothDirectionsAndAnOrderlyEndOfStream) {
  Pair p = connect_pair();
  ASSERT_TRUE(p.server.valid());

  std::uint8_t buffer[16];
  std::size_t moved = 99;
  EXPECT_EQ(receive_now(p.server, buffer, moved), Transfer::WouldBlock);
  EXPECT_EQ(moved, 0u);
  EXPECT_FALSE(readable(p.server, 0));
  EXPECT_TRUE(writable(p.server, 0));

  ASSERT_TRUE(send_all(p.client, as_bytes("request\n"), in_ms(5000)));
  shutdown_send(p.client);
  EXPECT_EQ(receive(p.server), std::make_pair(Transfer::Moved, std::string("request\n")));
  EXPECT_EQ(receive(p.server).first, Transfer::Closed);

  ASSERT_EQ(send_now(p.server, as_bytes("reply\n"), moved), Transfer::Moved);
  EXPECT_EQ(moved, 6u);
  shutdown_send(p.server);
  std::string reply;
  ReadStatus status;
  std::size_t got = 0;
  while ((status = read_some(p.client, buffer, in_ms(5000), got)) == ReadStatus::Data) {
    reply.append(reinterpret_cast<const char*>(buffer), got);
  }
  EXPECT_EQ(status, ReadStatus::Closed);
  EXPECT_EQ(reply, "reply\n");
}

TEST_F(Net, FullBuffersBlockSendsAndAnUnreadCloseResetsTheConnection) {
  Pair p = connect_pair();
  ASSERT_TRUE(p.server.valid());
  // Nobody reads: sends fill the buffers on both sides until one would block.
  const std::string chunk(64 * 1024, 'x');
  std::size_t sent = 0;
  Transfer t = Transfer::Moved;
  for (int i = 0; i < 4096 && t == Transfer::Moved; ++i) {
    std::size_t moved = 0;
    t = send_now(p.server, as_bytes(chunk), moved);
    sent += moved;
  }
  EXPECT_EQ(t, Transfer::WouldBlock);
  EXPECT_GT(sent, 0u);
  EXPECT_FALSE(writable(p.server, 0));
  // A bounded write gives up at its deadline.
  const std::int64_t start = monotonic_ms();
  EXPECT_FALSE(send_all(p.server, as_bytes(chunk), in_ms(200)));
  EXPECT_GE(monotonic_ms() - start, 150);

  // The client closes with all that unread: the server's end is reset, which wakes a waiting
  // reader and fails the next transfer.
  p.client.close();
  EXPECT_TRUE(readable(p.server, 5000));
  std::uint8_t buffer[16];
  std::size_t moved = 0;
  const Transfer received = receive_now(p.server, buffer, moved);
  EXPECT_TRUE(received == Transfer::Failed || received == Transfer::Closed);
  Transfer after = Transfer::Moved;
  for (int i = 0; i < 100 && after == Transfer::Moved; ++i) {
    after = send_now(p.server, as_bytes("x"), moved);
  }
  EXPECT_EQ(after, Transfer::Failed);
}

TEST_F(Net, ReadsTimeOutAtTheirDeadline) {
  Pair p = connect_pair();
  ASSERT_TRUE(p.server.valid());
  std::uint8_t buffer[16];
  std::size_t got = 0;
  const std::int64_t start = monotonic_ms();
  EXPECT_EQ(read_some(p.client, buffer, in_ms(200), got), ReadStatus::TimedOut);
  EXPECT_GE(monotonic_ms() - start, 150);
  EXPECT_EQ(read_some(p.client, buffer, in_ms(-1), got), ReadStatus::TimedOut);
}

TEST_F(Net, AWaiterFollowsTheSetItIsGivenFromOneWaitToTheNext) {
  auto listener = listen_loopback(0, 16);
  ASSERT_TRUE(listener);
  const std::uint16_t port = *local_port(*listener);
  const auto take = [&] {
    EXPECT_TRUE(readable(*listener, 5000));
    auto accepted = accept_pending(*listener);
    EXPECT_TRUE(accepted && accepted->valid());
    return accepted ? std::move(*accepted) : Socket();
  };
  Socket a_client = std::move(*connect_loopback(port));
  Socket a = take();
  Socket b_client = std::move(*connect_loopback(port));
  Socket b = take();
  ReadinessWaiter waiter;
  std::uint8_t buffer[16];
  std::size_t moved = 0;

  // Both watched for reading; only the one with data is ready.
  std::vector<Readiness> both = {{&a, true, false, false, false, 1},
                                 {&b, true, false, false, false, 2}};
  ASSERT_TRUE(waiter.wait(both, 0));
  EXPECT_FALSE(both[0].readable || both[1].readable);
  ASSERT_TRUE(send_all(b_client, as_bytes("x"), in_ms(5000)));
  ASSERT_TRUE(waiter.wait(both, 5000));
  EXPECT_FALSE(both[0].readable);
  EXPECT_TRUE(both[1].readable);
  EXPECT_EQ(receive_now(b, buffer, moved), Transfer::Moved);

  // A socket left out is no longer watched (its data must not show as another's readiness); a
  // changed interest counts from the next wait.
  ASSERT_TRUE(send_all(b_client, as_bytes("y"), in_ms(5000)));
  std::vector<Readiness> only_a = {{&a, false, true, false, false, 1}};
  ASSERT_TRUE(waiter.wait(only_a, 5000));
  EXPECT_TRUE(only_a[0].writable);
  EXPECT_FALSE(only_a[0].readable);
  only_a[0].want_write = false;
  only_a[0].want_read = true;
  ASSERT_TRUE(waiter.wait(only_a, 0));
  EXPECT_FALSE(only_a[0].readable);

  // A socket closed while watched, and its descriptor taken by a new socket with a new key: the
  // new one is watched.
  Socket c_client = std::move(*connect_loopback(port));
  a.close();
  Socket c = take();
  ASSERT_TRUE(send_all(c_client, as_bytes("z"), in_ms(5000)));
  std::vector<Readiness> only_c = {{&c, true, false, false, false, 3}};
  ASSERT_TRUE(waiter.wait(only_c, 5000));
  EXPECT_TRUE(only_c[0].readable);
}

TEST_F(Net, WaitingOnManySocketsReportsEachOne) {
  // More sockets than select() could watch on Windows (64).
  auto listener = listen_loopback(0, 128);
  ASSERT_TRUE(listener);
  const std::uint16_t port = *local_port(*listener);
  std::vector<Socket> clients;
  std::vector<Socket> servers;
  for (int i = 0; i < 80; ++i) {
    auto client = connect_loopback(port);
    ASSERT_TRUE(client) << i;
    clients.push_back(std::move(*client));
    while (servers.size() <= static_cast<std::size_t>(i)) {
      ASSERT_TRUE(readable(*listener, 5000));
      auto accepted = accept_pending(*listener);
      ASSERT_TRUE(accepted);
      if (accepted->valid()) servers.push_back(std::move(*accepted));
    }
  }
  // Only the last one gets data.
  ASSERT_TRUE(send_all(clients.back(), as_bytes("x"), in_ms(5000)));
  std::vector<Readiness> watched;
  for (const Socket& s : servers) watched.push_back({&s, true, false});
  const std::int64_t deadline = in_ms(5000);
  while (!watched.back().readable && monotonic_ms() < deadline) {
    ASSERT_TRUE(wait_ready(watched, 1000));
  }
  for (std::size_t i = 0; i + 1 < watched.size(); ++i) EXPECT_FALSE(watched[i].readable) << i;
  EXPECT_TRUE(watched.back().readable);
  EXPECT_FALSE(watched.back().writable);  // not asked for
}

}  // namespace
}  // namespace tovir::platform
