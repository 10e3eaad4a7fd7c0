// The kill campaign: the real worker is killed (SIGKILL) at random moments while it serves sends,
// receives, invitations, history deletions and selections, and opened again. Every acknowledged
// operation is there afterwards, at most the one in flight is added, and once the vault has been
// opened again no temporary file is left in its directory.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "integration/parties.hpp"

namespace tovir::testing {
namespace {

using nlohmann::json;

// What a front end can see of alice's vault: the current peer, its history's texts, and every
// conversation's peer, pairing and message count.
struct View {
  std::string current;
  std::vector<std::string> history;
  std::map<std::string, std::pair<bool, std::size_t>> conversations;
  bool operator==(const View&) const = default;
};

View view_of(const json& status) {
  View v;
  v.current = status["peer"];
  for (const json& e : status["history"]) v.history.push_back(e["text"]);
  for (const json& c : status["conversations"]) {
    v.conversations[c["peer"]] = {c["paired"].get<bool>(), c["messageCount"].get<std::size_t>()};
  }
  return v;
}

std::ostream& operator<<(std::ostream& os, const View& v) {
  os << "current " << v.current << ", " << v.history.size() << " entries;";
  for (const auto& [peer, c] : v.conversations) os << " " << peer << (c.first ? "+" : "-") << c.second;
  return os;
}

// What alice's vault holds, as the test keeps track of it.
struct Model {
  std::string current;
  std::map<std::string, std::vector<std::string>> histories;
  std::map<std::string, bool> paired;
  View view() const {
    View v;
    v.current = current;
    v.history = histories.at(current);
    for (const auto& [peer, texts] : histories) v.conversations[peer] = {paired.at(peer), texts.size()};
    return v;
  }
};

// One operation and what it does when it takes effect.
struct Op {
  json command;
  std::function<void(Model&)> apply;
};

// Sends `command` to `w`, kills the worker `delay` later, and returns the reply if one arrived.
std::optional<json> request_then_kill(Worker& w, const json& command,
                                      std::chrono::microseconds delay) {
  const std::string line = json{{"auth", w.token()}, {"command", command}}.dump() + "\n";
  const int fd = connect_loopback_fd(w.port());
  if (fd < 0) return std::nullopt;
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(delay);
  w.kill();
  std::string reply;
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 1000) > 0) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (reply.empty() || reply.back() != '\n') return std::nullopt;
  return json::parse(reply);
}

TEST(KillCampaign, AcknowledgedOperationsSurviveAndNothingIsLeftBehind) {
  Party alice("alice");
  Party bob("bob");
  Party carol("carol");
  pair(bob, alice);  // alice's conversation with bob
  alice.call({{"op", "select_conversation"}, {"peer", "carol"}, {"create", true}});
  carol.call({{"op", "select_conversation"}, {"peer", "alice"}, {"create", true}});
  pair(alice, carol);
  std::vector<std::unique_ptr<Party>> contacts;  // invited during the campaign

  Model model{"carol", {{"bob", {}}, {"carol", {}}}, {{"bob", true}, {"carol", true}}};
  ASSERT_EQ(view_of(alice.status()), model.view());
  std::mt19937 random(1215);
  int kills = 0, in_flight = 0, in_flight_applied = 0;
  for (int round = 0; round < 100; ++round) {
    const std::string peer = model.current;
    const int choice = static_cast<int>(random() % 10);
    const std::string text = "text " + std::to_string(round);
    Op op;
    if (!model.paired[peer]) {
      // An invitation that was cut short left an unpaired conversation: go back to bob.
      op = Op{{{"op", "select_conversation"}, {"peer", "bob"}, {"create", false}},
              [](Model& m) { m.current = "bob"; }};
    } else if (choice < 4) {
      op = Op{{{"op", "send"}, {"text", text}},
              [=](Model& m) { m.histories[m.current].push_back(text); }};
    } else if (choice < 7 && (peer == "bob" || peer == "carol")) {
      Party& other = peer == "bob" ? bob : carol;
      // Only alice's worker is killed. The other side may have sat idle longer than the idle
      // period meanwhile (each round opens alice's vault again, slow on a busy machine), so its
      // vault may have locked: it is opened again then, as a front end would.
      if (other.worker->request({{"op", "status"}}).value("error", "") ==
          "Operation(\"vault locked\")") {
        other.call({{"op", "open"}, {"passphrase", kTestPassphrase}});
      }
      const json frame = other.call({{"op", "send"}, {"text", text}})["frame"];
      op = Op{{{"op", "receive"}, {"frame", frame}},
              [=](Model& m) { m.histories[m.current].push_back(text); }};
    } else if (choice < 8) {
      op = Op{{{"op", "delete_local_history"}}, [](Model& m) { m.histories[m.current].clear(); }};
    } else if (choice < 9) {
      const std::string to = peer == "bob" ? "carol" : "bob";
      op = Op{{{"op", "select_conversation"}, {"peer", to}, {"create", false}},
              [=](Model& m) { m.current = to; }};
    } else {
      // A new contact: selected first (acknowledged), then the invitation is cut short.
      auto contact = std::make_unique<Party>("contact" + std::to_string(contacts.size()));
      const json kp = contact->key_package();
      alice.call({{"op", "select_conversation"}, {"peer", contact->handle}, {"create", true}});
      model.current = contact->handle;
      model.histories[contact->handle] = {};
      model.paired[contact->handle] = false;
      op = Op{{{"op", "invite"},
               {"frame", kp},
               {"peer", contact->handle},
               {"expected", contact->fingerprint}},
              [](Model& m) { m.paired[m.current] = true; }};
      contacts.push_back(std::move(contact));
    }

    const auto delay = std::chrono::microseconds(random() % 4000);
    const std::optional<json> reply = request_then_kill(*alice.worker, op.command, delay);
    ++kills;
    Model after = model;
    op.apply(after);
    alice.worker = std::make_unique<Worker>(alice.dir.path());
    alice.call({{"op", "open"}, {"passphrase", kTestPassphrase}});
    for (const auto& e : std::filesystem::directory_iterator(alice.dir.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << round;
    }
    const View actual = view_of(alice.status());
    if (reply && reply->value("ok", false)) {
      ASSERT_EQ(actual, after.view()) << "round " << round << ", acknowledged " << op.command;
      model = after;
      continue;
    }
    ++in_flight;
    if (actual == model.view()) continue;
    ASSERT_EQ(actual, after.view()) << "round " << round << ", in flight " << op.command["op"]
                                    << "; before: " << model.view();
    ++in_flight_applied;
    model = after;
  }
  std::cout << kills << " kills, " << in_flight << " with the operation in flight, "
            << in_flight_applied << " of those applied\n";
  EXPECT_EQ(kills, 100);
}

}  // namespace
}  // namespace tovir::testing
