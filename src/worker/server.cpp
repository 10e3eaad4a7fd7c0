#include "worker/server.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/memory.hpp"
#include "platform/process.hpp"
#include "protocol/protocol.hpp"
#include "worker/dispatcher.hpp"

namespace tovir::worker {

namespace {

constexpr const char* kTokenVariable = "TOVIR_CORE_TOKEN";
constexpr int kListenBacklog = 128;
constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kTokenLength = 64;
// New connections taken at most in one round of the loop.
constexpr std::size_t kAcceptsPerRound = 16;

int fatal(const std::string& description) {
  std::fprintf(stderr, "Error: %s\n", description.c_str());
  std::fflush(stderr);
  return 1;
}

// Writes the line that tells the front end the port: {"port":N} and a line feed.
bool announce_port(std::uint16_t port) {
  const std::string line = "{\"port\":" + std::to_string(port) + "}\n";
  return std::fputs(line.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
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

// One client connection and where it stands.
struct Connection {
  enum class Phase {
    Reading,   // receiving the request line
    Queued,    // the line is accepted and its command waits for its turn
    Writing,   // sending the reply line
    Draining,  // the reply is out; leftover input is discarded until the client closes
  };

  platform::Socket socket;
  Phase phase = Phase::Reading;
  std::int64_t deadline = 0;  // of the current phase
  std::int64_t admitted = 0;  // when
  std::uint64_t round = 0;    // the loop round that admitted it
  std::uint64_t key = 0;      // names it for the readiness waiter, never reused
  SecretBytes line;           // the request line as it arrives
  std::optional<protocol::Command> command;  // the accepted request, while queued
  SecretString reply;         // the reply line being written
  std::size_t written = 0;
  std::size_t drained = 0;
  // While draining: the round the reply went out in, and whether leftover input arrived, which
  // makes the loop watch the connection instead of looking at it once a round.
  std::uint64_t drain_round = 0;
  bool input_left = false;
  bool refused = false;       // the reply is the refusal
  bool stops_worker = false;  // the reply to an authenticated shutdown

  ~Connection() {
    wipe(line);
    wipe(reply);
  }
};

using Connections = std::list<Connection>;

// How readily a connection makes way for a new one, by what it can still cost the worker against
// what it can still give its client: lower ranks go first, and nullopt never goes. A connection
// still sending its request goes only once it has had a chance to send it: it was admitted in an
// earlier round of the loop (so it was watched or read at least once) and has been open for
// `read_chance_ms`, so that a flood of new connections cannot push out a client that sends its
// line right after connecting.
std::optional<int> eviction_rank(const Connection& c, std::uint64_t round, std::int64_t now,
                                 const ServerSettings& settings) {
  switch (c.phase) {
    case Connection::Phase::Draining: return 0;
    case Connection::Phase::Writing: return c.refused ? std::optional<int>(1) : std::nullopt;
    case Connection::Phase::Reading:
      if (c.round < round && now - c.admitted >= settings.read_chance_ms) return 2;
      return std::nullopt;
    case Connection::Phase::Queued: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

struct Server::State {
  platform::Socket listener;
  std::string vault_dir;
  SecretString token;
  ServerSettings settings;
  ClientSlot slot;
  std::int64_t last_activity = platform::monotonic_ms();
  Connections connections;  // oldest first
  std::deque<Connections::iterator> queue;  // accepted lines, in the order they completed
  bool stopping = false;    // shutdown was answered or is being answered
  std::uint64_t round = 0;  // of the loop
  std::int64_t accept_resumes = 0;  // after a shortage of descriptors or memory
  std::uint64_t last_key = 0;       // of a connection; the listener's is 0

  ~State() {
    queue.clear();
    connections.clear();
    slot.release();
    listener.close();
    wipe(token);
  }

  // The connection that makes way for a new one, or end() when none may.
  Connections::iterator evictable(std::int64_t now) {
    auto best = connections.end();
    int best_rank = 0;
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      const auto rank = eviction_rank(*it, round, now, settings);
      if (rank && (best == connections.end() || *rank < best_rank)) {
        best = it;
        best_rank = *rank;
        if (best_rank == 0) break;  // the oldest connection whose reply is out
      }
    }
    return best;
  }

  bool has_room(std::int64_t now) {
    return connections.size() < settings.max_connections || evictable(now) != connections.end();
  }

  // Admits a new connection, making room if needed (has_room() said there is), and reads what
  // it has sent already.
  void admit(platform::Socket socket, std::int64_t now) {
    if (connections.size() >= settings.max_connections) {
      const auto victim = evictable(now);
      if (victim == connections.end()) return;  // not reached: has_room() was asked first
      connections.erase(victim);
    }
    Connection& c = connections.emplace_back();
    c.socket = std::move(socket);
    c.deadline = now + settings.request_timeout_ms;
    c.admitted = now;
    c.round = round;
    c.key = ++last_key;
    const auto it = std::prev(connections.end());
    if (!read_request(it)) connections.erase(it);
  }

  // Reads what has arrived. Returns false when the connection is to be closed: it closed or
  // failed before a complete line, the line is too long, or it was refused and answered.
  bool read_request(Connections::iterator it) {
    Connection& c = *it;
    const std::size_t cap = kRequestLineLimit + 1;
    const std::size_t start = c.line.size();
    const std::size_t want = std::min(kReadChunk, cap - start);
    c.line.resize(start + want);
    std::size_t got = 0;
    const auto status =
        platform::receive_now(c.socket, std::span<std::uint8_t>(c.line.data() + start, want), got);
    c.line.resize(start + got);
    if (status == platform::Transfer::WouldBlock) return true;
    if (status != platform::Transfer::Moved) return false;
    const auto end = std::find(c.line.begin() + static_cast<std::ptrdiff_t>(start), c.line.end(),
                               std::uint8_t{'\n'});
    if (end != c.line.end()) {
      c.line.resize(static_cast<std::size_t>(end - c.line.begin()) + 1);  // the rest is dropped
      if (c.line.size() > kRequestLineLimit) return false;
      return take_line(it);
    }
    return c.line.size() < cap;
  }

  // Checks a complete line's token and decodes its command. An accepted command waits for its
  // turn; a refused line is answered at once.
  bool take_line(Connections::iterator it) {
    Connection& c = *it;
    auto command = protocol::accept_request(as_text(c.line), token);
    wipe(c.line);
    if (!command) {
      c.refused = true;
      return start_reply(c, protocol::encode_failure(protocol::kRefusal));
    }
    c.command = std::move(*command);
    c.phase = Connection::Phase::Queued;
    queue.push_back(it);
    return true;
  }

  // Dispatches a queued command and starts writing its reply. Returns false when the connection
  // is to be closed.
  bool serve(Connection& c) {
    last_activity = platform::monotonic_ms();
    protocol::Command command = std::move(*c.command);
    c.command.reset();
    c.stops_worker = std::holds_alternative<protocol::ShutdownCommand>(command.value);
    SecretString reply = reply_to(std::move(command), slot, vault_dir);
    if (c.stops_worker) stopping = true;
    return start_reply(c, std::move(reply));
  }

  // Writes as much of the reply as goes at once; the rest when the connection is writable.
  bool start_reply(Connection& c, SecretString reply) {
    reply.push_back('\n');
    c.reply = std::move(reply);
    c.written = 0;
    c.phase = Connection::Phase::Writing;
    c.deadline = platform::monotonic_ms() + settings.response_timeout_ms;
    return write_reply(c);
  }

  // Sends what fits. Returns false when the connection is to be closed: it failed, or the reply
  // was the refusal and is out (a refused request gets no drain).
  bool write_reply(Connection& c) {
    std::size_t moved = 0;
    const auto status =
        platform::send_now(c.socket, as_bytes(c.reply).subspan(c.written), moved, true);
    if (status == platform::Transfer::WouldBlock) return true;
    if (status != platform::Transfer::Moved) return false;
    c.written += moved;
    if (c.written < c.reply.size()) return true;
    wipe(c.reply);
    platform::shutdown_send(c.socket);
    if (c.refused) return false;
    c.phase = Connection::Phase::Draining;
    c.deadline = platform::monotonic_ms() + settings.drain_timeout_ms;
    c.drain_round = round;
    return true;
  }

  // Discards the leftover input that is there. Returns false once the client closed (or the
  // budget is spent). A client that reads its reply and closes, as clients do, is seen once a
  // round rather than watched: its close then costs no wake-up of its own.
  bool drain(Connection& c) {
    std::uint8_t scratch[kReadChunk];
    while (true) {
      std::size_t got = 0;
      const auto status = platform::receive_now(c.socket, scratch, got);
      secure_wipe(scratch, got);
      if (status == platform::Transfer::WouldBlock) return true;
      if (status != platform::Transfer::Moved) return false;
      c.input_left = true;
      c.drained += got;
      if (c.drained >= kMaxDrainBytes) return false;
    }
  }

  // True once the reply to shutdown has been written (or given up).
  bool shutdown_done() const {
    return stopping && std::none_of(connections.begin(), connections.end(), [](const auto& c) {
             return c.stops_worker && c.phase == Connection::Phase::Writing;
           });
  }
};

Server::Server(platform::Socket listener, std::string vault_dir, SecretString token,
               ServerSettings settings)
    : state_(std::make_unique<State>()) {
  state_->listener = std::move(listener);
  state_->vault_dir = std::move(vault_dir);
  state_->token = std::move(token);
  state_->settings = settings;
}

Server::~Server() = default;

int Server::serve() {
  State& s = *state_;
  platform::ReadinessWaiter waiter;
  std::vector<platform::Readiness> watched;
  std::vector<Connections::iterator> watched_connections;
  while (true) {
    ++s.round;
    std::int64_t now = platform::monotonic_ms();
    if (!s.slot.empty() && now - s.last_activity >= s.settings.idle_lock_ms) s.slot.release();

    // Accepted lines are served in the order they completed, one at a time; each reply is
    // written at once as far as it goes.
    while (!s.stopping && !s.queue.empty()) {
      const auto it = s.queue.front();
      s.queue.pop_front();
      if (!s.serve(*it)) {
        if (it->stops_worker) return 0;  // the reply to shutdown could not be written
        s.connections.erase(it);
      }
    }
    if (s.shutdown_done()) return 0;

    // Connections past their phase's deadline are dropped (a queued one has none). Those
    // draining quietly are looked at once a round, from the round after their reply.
    now = platform::monotonic_ms();
    std::int64_t next_deadline = now + s.settings.poll_interval_ms;
    for (auto it = s.connections.begin(); it != s.connections.end();) {
      if (it->phase != Connection::Phase::Queued && now >= it->deadline) {
        if (it->stops_worker) return 0;  // the reply to shutdown could not be written in time
        it = s.connections.erase(it);
        continue;
      }
      if (it->phase == Connection::Phase::Draining && !it->input_left &&
          it->drain_round < s.round && !s.drain(*it)) {
        if (it->stops_worker) return 0;
        it = s.connections.erase(it);
        continue;
      }
      if (it->phase != Connection::Phase::Queued) {
        next_deadline = std::min(next_deadline, it->deadline);
      }
      ++it;
    }

    // The listener is watched only while a new connection could be taken: otherwise pending
    // connections wait in the backlog until a connection ends or makes way.
    const bool accepting = !s.stopping && now >= s.accept_resumes && s.has_room(now);
    if (!s.stopping && now < s.accept_resumes) {
      next_deadline = std::min(next_deadline, s.accept_resumes);
    } else if (!s.stopping && !accepting) {
      // Full of connections that may not make way yet: look again once the first of those still
      // sending their request may.
      for (const Connection& c : s.connections) {
        if (c.phase == Connection::Phase::Reading) {
          next_deadline = std::min(next_deadline, c.admitted + s.settings.read_chance_ms);
        }
      }
    }
    watched.clear();
    watched_connections.clear();
    if (accepting) watched.push_back({&s.listener, true, false, false, false, 0});
    for (auto it = s.connections.begin(); it != s.connections.end(); ++it) {
      const bool writing = it->phase == Connection::Phase::Writing;
      if (it->phase == Connection::Phase::Queued) continue;
      if (it->phase == Connection::Phase::Draining && !it->input_left) continue;
      if (s.stopping && !it->stops_worker) continue;
      watched.push_back({&it->socket, !writing, writing, false, false, it->key});
      watched_connections.push_back(it);
    }
    const auto wait = static_cast<int>(std::max<std::int64_t>(0, next_deadline - now));
    if (auto ready = waiter.wait(watched, wait); !ready) {
      return fatal(ready.error().describe());
    }

    const std::size_t first_connection = accepting ? 1 : 0;
    for (std::size_t i = first_connection; i < watched.size(); ++i) {
      const platform::Readiness& r = watched[i];
      if (!r.readable && !r.writable) continue;
      const auto it = watched_connections[i - first_connection];
      bool keep = true;
      switch (it->phase) {
        case Connection::Phase::Reading: keep = s.read_request(it); break;
        case Connection::Phase::Writing: keep = s.write_reply(*it); break;
        case Connection::Phase::Draining: keep = s.drain(*it); break;
        case Connection::Phase::Queued: break;
      }
      if (!keep) {
        if (it->stops_worker) return 0;
        s.connections.erase(it);
      }
    }
    // New connections last: admitting one may make an older connection give way. Once no
    // connection may, the rest wait in the backlog. A round takes a bounded number of them, so
    // that a flood of connections renewed as fast as they are taken cannot keep the loop from
    // the connections it holds.
    if (accepting && watched.front().readable) {
      const std::int64_t admitted = platform::monotonic_ms();
      for (std::size_t taken = 0; taken < kAcceptsPerRound && s.has_room(admitted); ++taken) {
        auto accepted = platform::accept_pending(s.listener);
        if (!accepted) {
          if (!accepted.error().passes) return fatal(accepted.error().os.describe());
          s.accept_resumes = platform::monotonic_ms() + s.settings.accept_backoff_ms;
          break;
        }
        if (!accepted->valid()) break;
        s.admit(std::move(*accepted), admitted);
      }
    }
  }
}

int run_worker(int argc, char** argv) {
  // First of all, before the token is read: nothing the process will hold may end up in a dump
  // or be read by another process.
  if (auto hardened = platform::harden_process(); !hardened) {
    return fatal(hardened.error().describe());
  }
  platform::init_sockets();
  platform::keep_freed_memory();
  // An argument that is not valid Unicode cannot name a port or a directory the front end meant;
  // it stops the process abnormally, before anything else happens.
  const std::vector<std::string> args = platform::command_line_arguments(argc, argv);
  if (args.empty()) return fatal(quoted("missing local port"));
  const auto port = parse_port(args[0]);
  if (!port) return fatal(port.error());
  if (args.size() < 2) return fatal(quoted("missing local vault directory"));
  std::string vault_dir = args[1];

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
  // Asked for port 0, the worker listens on a port the system chose and says which: the front
  // end that started it reads the port from the worker's own standard output, so no other
  // program can take the port first and stand in for the worker. The line also says that the
  // worker is ready. With any other port, standard output stays silent.
  if (*port == 0) {
    auto bound = platform::local_port(*listener);
    if (!bound) {
      wipe(*token);
      return fatal(bound.error().describe());
    }
    if (!announce_port(*bound)) {
      wipe(*token);
      return fatal(quoted("cannot announce the port on standard output"));
    }
  }
  Server server(std::move(*listener), std::move(vault_dir), std::move(*token));
  return server.serve();
}

}  // namespace tovir::worker
