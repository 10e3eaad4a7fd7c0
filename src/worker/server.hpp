#pragma once
// The worker process: start-up from the command line and the token, then the connection loop.
//
// The loop runs on one thread. It waits for readiness on the listener and on every open
// connection at once and moves whatever bytes are ready, so a client that sends slowly or never
// reads its reply holds up nobody else. Commands are dispatched strictly one at a time, in the
// order their request lines became complete. Each connection carries one request line and gets
// one reply line; after the reply the worker stops sending and discards what the client still
// sends until it closes, so the close never turns into a reset that would cut the reply short.
//
// A line's token is checked as soon as the line is complete, before its command is decoded; a
// line without the right token is answered with the refusal and closed at once, without that
// wait. Bytes move without waiting where they can: a new connection is read as soon as it is
// accepted, and a reply is written as soon as its command has run.
//
// The number of connections is bounded. When a new one needs room, the connection that can
// still cost most and give least makes way: first one whose reply is out, then one whose request
// was refused, then the oldest one still sending its request (one that has had a chance to send
// it: read at least once and open for a moment). A connection whose command waits or whose reply
// is being written is never dropped; when none may make way, new connections wait in the
// backlog.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/secure.hpp"
#include "platform/net.hpp"

namespace tovir::worker {

/// The loop's limits and periods. The defaults are the worker's; tests shorten or inject them.
struct ServerSettings {
  /// Without an authenticated request for this long, the unlocked vault is locked.
  std::int64_t idle_lock_ms = 30'000;
  /// The longest wait for anything to happen before the idle check runs again.
  int poll_interval_ms = 25;
  /// A request line must arrive completely within this time of the connection's acceptance.
  std::int64_t request_timeout_ms = 3000;
  /// A reply must be written completely within this time of being ready.
  std::int64_t response_timeout_ms = 5000;
  /// After its reply, a connection's leftover input is discarded for at most this long (and at
  /// most kMaxDrainBytes) before the connection is closed.
  std::int64_t drain_timeout_ms = 1000;
  /// Open connections at most; beyond that the one that gives least makes way (see above).
  std::size_t max_connections = 64;
  /// A connection still sending its request makes way for a new one only once it has been open
  /// this long: a client that sends its line right after connecting gets it in, even while
  /// another program floods the worker with connections.
  std::int64_t read_chance_ms = 50;
  /// After the system ran short of descriptors or memory for a new connection, accepting waits
  /// this long (the open connections are served meanwhile); the connection waits in the backlog.
  int accept_backoff_ms = 100;
};

/// Bytes read from one connection at most: the longest request line (131072 bytes, its line feed
/// included) plus one, so that an overlong line is told apart.
inline constexpr std::size_t kRequestLineLimit = 131072;
/// Leftover input discarded after a reply at most.
inline constexpr std::size_t kMaxDrainBytes = 1 << 20;

/// Serves requests on `listener` until an authenticated `shutdown` has been answered.
class Server {
 public:
  Server(platform::Socket listener, std::string vault_dir, SecretString token,
         ServerSettings settings = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Runs the loop. Returns the process exit status: 0 after `shutdown` was answered, 1 after a
  /// fatal loop error, which has then been reported as one "Error: " line on standard error.
  int serve();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Runs the worker process; returns its exit status (0 after `shutdown`, 1 after a start-up or
/// loop error, which has then been reported as one "Error: " line on standard error).
int run_worker(int argc, char** argv);

}  // namespace tovir::worker
