#pragma once
// Identities in real workers, paired the way a front end pairs them: the invitee's key package
// one way, the Welcome the other, each fingerprint confirmed.

#include <memory>
#include <string>
#include <vector>

#include "integration/sealed_file.hpp"
#include "integration/worker_harness.hpp"

namespace tovir::testing {

inline const std::string kTestPassphrase = "correct horse battery staple";

/// A worker with its own scratch vault directory and a created identity.
struct Party {
  TempDir dir;
  std::unique_ptr<Worker> worker;
  std::string handle;
  std::string fingerprint;

  /// `in_memory`: the vault lives on a memory file system, for long-running tests. `command`
  /// starts the worker (by default worker_command()).
  explicit Party(std::string h, bool in_memory = false, std::vector<std::string> command = {})
      : dir(in_memory),
        worker(std::make_unique<Worker>(dir.path(), make_token(), std::move(command))),
        handle(std::move(h)) {
    const nlohmann::json status = worker->call(
        {{"op", "create"}, {"handle", handle}, {"passphrase", kTestPassphrase}});
    fingerprint = status["fingerprint"].get<std::string>();
  }

  nlohmann::json call(const nlohmann::json& command) { return worker->call(command); }
  std::string error(const nlohmann::json& command) { return worker->call_error(command); }
  nlohmann::json status() { return call({{"op", "status"}}); }
  nlohmann::json key_package() { return call({{"op", "key_package"}})["frame"]; }
  /// The same command addressed to the conversation with `peer`.
  nlohmann::json in(const std::string& peer, const nlohmann::json& command) {
    return call({{"op", "conversation"}, {"peer", peer}, {"command", command}});
  }
  void relock() {
    call({{"op", "lock"}});
    call({{"op", "open"}, {"passphrase", kTestPassphrase}});
  }
};

/// `inviter` invites `invitee` with the invitee's current key package; the invitee joins.
/// Returns the Welcome.
inline nlohmann::json pair(Party& inviter, Party& invitee) {
  const nlohmann::json kp = invitee.key_package();
  const nlohmann::json inspected =
      inviter.call({{"op", "inspect"}, {"frame", kp}, {"peer", invitee.handle}});
  EXPECT_EQ(inspected["fingerprint"], invitee.fingerprint);
  const nlohmann::json welcome = inviter.call({{"op", "invite"},
                                               {"frame", kp},
                                               {"peer", invitee.handle},
                                               {"expected", invitee.fingerprint}})["frame"];
  invitee.call({{"op", "join"},
                {"frame", welcome},
                {"peer", inviter.handle},
                {"expected", inviter.fingerprint}});
  return welcome;
}

}  // namespace tovir::testing
