// A peer whose identity epoch advanced: noticing it, giving up the old group, re-pairing with a
// fresh key package and binding the new epoch; and the user's recovery seed.

#include <gtest/gtest.h>

#include <filesystem>

#include "integration/parties.hpp"

namespace tovir::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json epoch_cmd(const char* op, std::uint64_t epoch) { return {{"op", op}, {"epoch", epoch}}; }
json send(const std::string& text) { return {{"op", "send"}, {"text", text}}; }
json receive(const json& frame) { return {{"op", "receive"}, {"frame", frame}}; }

TEST(Readd, ObservingAHigherEpochStopsSending) {
  Party alice("alice"), bob("bob");
  pair(bob, alice);
  const fs::path file = alice.dir.path() / "vault.tovir";
  const auto before = read_file(file);
  EXPECT_EQ(alice.call(epoch_cmd("observe_peer_epoch", 0))["peerChanged"], false);
  EXPECT_EQ(read_file(file), before);  // nothing changed, nothing written

  const json changed = alice.in("bob", epoch_cmd("observe_peer_epoch", 2));
  EXPECT_EQ(changed["peerChanged"], true);
  EXPECT_EQ(changed["peerEpoch"], 0);
  const auto after = read_file(file);
  EXPECT_EQ(alice.call(epoch_cmd("observe_peer_epoch", 9))["peerChanged"], true);
  EXPECT_EQ(read_file(file), after);  // already noted: no second write
  EXPECT_EQ(alice.error(send("hi")), "PeerNotVerified");
  // Receiving still works while the change is noted.
  EXPECT_EQ(alice.call(receive(bob.call(send("still here"))["frame"]))["kind"], "message");

  // PeerNotVerified comes even before Poisoned.
  fs::rename(file, alice.dir.path() / "saved");
  fs::create_directory(file);
  write_file(file / "x", {1});
  EXPECT_EQ(alice.error({{"op", "receipt_handed"}, {"id", alice.call({{"op", "pending"}})["entries"][0]["id"]}}),
            "Operation(\"vault atomic replacement\")");
  EXPECT_EQ(alice.error({{"op", "status"}}), "Poisoned");
  EXPECT_EQ(alice.error(send("hi")), "PeerNotVerified");
  EXPECT_EQ(alice.error(receive(json::array({1}))), "Poisoned");
}

TEST(Readd, PrepareRepairAndBind) {
  Party alice("alice"), bob("bob");
  pair(bob, alice);
  const json old_frame = bob.call(send("before the change"))["frame"];  // never delivered
  alice.call(receive(bob.call(send("delivered before"))["frame"]));
  alice.call(send("unanswered"));

  EXPECT_EQ(alice.error(epoch_cmd("prepare_readd", 0)), "IdentityMismatch");  // not above 0
  const json prepared = alice.call(epoch_cmd("prepare_readd", 1));
  EXPECT_EQ(prepared["paired"], false);
  EXPECT_EQ(prepared["verified"], false);
  EXPECT_EQ(prepared["pendingReadd"], true);
  EXPECT_EQ(prepared["peerChanged"], true);
  EXPECT_EQ(prepared["pending"], 0);
  EXPECT_EQ(prepared["peer"], "bob");
  ASSERT_EQ(prepared["history"].size(), 2u);
  for (const auto& h : prepared["history"]) EXPECT_EQ(h["archived"], true);
  EXPECT_EQ(alice.call({{"op", "pending"}})["entries"], json::array());
  const json readd_kp = alice.key_package();
  EXPECT_EQ(alice.call(epoch_cmd("prepare_readd", 5)), prepared);  // again: nothing new
  EXPECT_EQ(alice.key_package(), readd_kp);
  EXPECT_EQ(alice.error(epoch_cmd("bind_peer_epoch", 1)), "NotPaired");
  EXPECT_EQ(alice.error(send("hi")), "PeerNotVerified");
  alice.relock();
  EXPECT_EQ(alice.status(), prepared);

  // bob gives up his side too, then invites alice again with her re-add key package.
  bob.call(epoch_cmd("prepare_readd", 1));
  const json inspected = bob.call({{"op", "inspect"}, {"frame", readd_kp}, {"peer", "alice"}});
  EXPECT_EQ(inspected["fingerprint"], alice.fingerprint);
  const json welcome = bob.call({{"op", "invite"}, {"frame", readd_kp}, {"peer", "alice"},
                                 {"expected", alice.fingerprint}})["frame"];
  const json joined = alice.call({{"op", "join"}, {"frame", welcome}, {"peer", "bob"},
                                  {"expected", bob.fingerprint}});
  EXPECT_EQ(joined["paired"], true);
  EXPECT_EQ(joined["pendingReadd"], false);
  EXPECT_EQ(joined["peerChanged"], true);  // re-paired, not yet bound
  EXPECT_EQ(alice.error(send("hi")), "PeerNotVerified");

  EXPECT_EQ(alice.error(receive(old_frame)), "RejectedEnvelope");  // the retired group's frame
  const json bound = alice.call(epoch_cmd("bind_peer_epoch", 1));
  EXPECT_EQ(bound["peerChanged"], false);
  EXPECT_EQ(bound["peerEpoch"], 1);
  bob.call(epoch_cmd("bind_peer_epoch", 0));
  const json frame = alice.call(send("hello again"))["frame"];
  EXPECT_EQ(bob.call(receive(frame))["text"], "hello again");
  // bind accepts any value, lower ones included.
  EXPECT_EQ(alice.call(epoch_cmd("bind_peer_epoch", 0))["peerEpoch"], 0);
}

TEST(RecoverySeed, StoredOnceThenOnlyConfirmed) {
  Party alice("alice");
  const std::string seed(64, 'a');
  EXPECT_EQ(alice.call({{"op", "recovery_seed"}}), json({{"seed", ""}}));
  struct Case {
    std::string seed;
    const char* why;
  };
  for (const Case& c : {Case{std::string(64, 'A'), "upper case"}, Case{std::string(63, 'a'), "63"},
                        Case{std::string(65, 'a'), "65"}, Case{std::string(64, 'g'), "not hex"},
                        Case{"", "empty"}}) {
    EXPECT_EQ(alice.error({{"op", "store_recovery_seed"}, {"seed", c.seed}, {"epoch", 1}}),
              "InvalidMessage")
        << c.why;
  }
  EXPECT_EQ(alice.call({{"op", "store_recovery_seed"}, {"seed", seed}, {"epoch", 3}}),
            json({{"saved", true}}));
  json s = alice.status();
  EXPECT_EQ(s["hasRecoveryKey"], true);
  EXPECT_EQ(s["ownEpoch"], 3);
  EXPECT_EQ(alice.call({{"op", "store_recovery_seed"}, {"seed", seed}, {"epoch", 7}}),
            json({{"saved", true}}));
  EXPECT_EQ(alice.status()["ownEpoch"], 7);
  EXPECT_EQ(alice.error({{"op", "store_recovery_seed"}, {"seed", std::string(64, 'b')}, {"epoch", 8}}),
            "InvalidMessage");
  alice.relock();
  EXPECT_EQ(alice.call({{"op", "recovery_seed"}}), json({{"seed", seed}}));
  EXPECT_EQ(alice.status()["ownEpoch"], 7);
  // Refused inside a conversation wrapper, and needs the vault.
  EXPECT_EQ(alice.error({{"op", "conversation"}, {"peer", "bob"}, {"command", {{"op", "recovery_seed"}}}}),
            "InvalidMessage");
  alice.call({{"op", "lock"}});
  EXPECT_EQ(alice.error({{"op", "store_recovery_seed"}, {"seed", seed}, {"epoch", 1}}),
            "Operation(\"vault locked\")");
}

}  // namespace
}  // namespace tovir::testing
