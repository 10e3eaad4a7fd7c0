// Two and more workers pairing through a front end's hands, and the conversations that result.

#include <gtest/gtest.h>

#include "integration/parties.hpp"

namespace tovir::testing {
namespace {

using nlohmann::json;

json select(const std::string& peer, bool create) {
  return {{"op", "select_conversation"}, {"peer", peer}, {"create", create}};
}
json invite(const json& frame, const std::string& peer, const std::string& expected) {
  return {{"op", "invite"}, {"frame", frame}, {"peer", peer}, {"expected", expected}};
}
json join(const json& frame, const std::string& peer, const std::string& expected) {
  return {{"op", "join"}, {"frame", frame}, {"peer", peer}, {"expected", expected}};
}
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(Pairing, BothSidesSeeEachOtherAsVerifiedPeers) {
  Party alice("alice"), bob("bob");
  const json alice_kp = alice.key_package();
  const json welcome = pair(bob, alice);
  const json a = alice.status();
  const json b = bob.status();
  EXPECT_EQ(a["paired"], true);
  EXPECT_EQ(a["verified"], true);
  EXPECT_EQ(a["peer"], "bob");
  EXPECT_EQ(a["peerFingerprint"], bob.fingerprint);
  EXPECT_EQ(b["paired"], true);
  EXPECT_EQ(b["verified"], true);
  EXPECT_EQ(b["peer"], "alice");
  EXPECT_EQ(b["peerFingerprint"], alice.fingerprint);
  EXPECT_EQ(a["conversations"], json::parse(R"([{"lastMessage":"","messageCount":0,"paired":true,
      "peer":"bob","peerChanged":false,"pending":0,"pendingReadd":false,"requestPending":false}])"));

  EXPECT_EQ(bob.call({{"op", "saved_welcome"}})["frame"], welcome);
  EXPECT_EQ(alice.call({{"op", "saved_welcome"}})["frame"], json::array());
  EXPECT_EQ(alice.error({{"op", "key_package"}}), "AlreadyPaired");
  EXPECT_EQ(bob.error(invite(alice_kp, "alice", alice.fingerprint)), "AlreadyPaired");
  EXPECT_EQ(alice.error(join(welcome, "bob", bob.fingerprint)), "AlreadyPaired");

  // The pairing survives lock and open on both sides.
  alice.relock();
  bob.relock();
  EXPECT_EQ(alice.status(), a);
  EXPECT_EQ(bob.status(), b);
}

TEST(Pairing, WrongFingerprintsChangeNothingAndARetrySucceeds) {
  Party alice("alice"), bob("bob");
  const json kp = alice.key_package();
  const json bob_before = bob.status();
  EXPECT_EQ(bob.error(invite(kp, "alice", upper(alice.fingerprint))), "IdentityMismatch");
  EXPECT_EQ(bob.error(invite(kp, "alice", bob.fingerprint)), "IdentityMismatch");
  EXPECT_EQ(bob.status(), bob_before);
  EXPECT_FALSE(bob.key_package().empty());

  const json welcome = bob.call(invite(kp, "alice", alice.fingerprint))["frame"];
  const json alice_before = alice.status();
  EXPECT_EQ(alice.error(join(welcome, "bob", upper(bob.fingerprint))), "IdentityMismatch");
  EXPECT_EQ(alice.error(join(welcome, "bob", alice.fingerprint)), "IdentityMismatch");
  EXPECT_EQ(alice.error(join(welcome, "carol", bob.fingerprint)), "IdentityMismatch");
  EXPECT_EQ(alice.status(), alice_before);
  // The failed attempts left no group behind: the same Welcome still joins.
  EXPECT_EQ(alice.call(join(welcome, "bob", bob.fingerprint))["paired"], true);
}

TEST(Pairing, RefusedInputs) {
  Party alice("alice"), bob("bob"), carol("carol");
  const json kp = alice.key_package();
  const json welcome = bob.call(invite(kp, "alice", alice.fingerprint))["frame"];
  // A Welcome addressed to another identity, a key package in place of a Welcome, and a Welcome
  // with one more byte.
  EXPECT_EQ(carol.error(join(welcome, "bob", bob.fingerprint)), "RejectedEnvelope");
  EXPECT_EQ(carol.error(join(kp, "alice", alice.fingerprint)), "RejectedEnvelope");
  json longer = welcome;
  longer.push_back(0);
  EXPECT_EQ(alice.error(join(longer, "bob", bob.fingerprint)), "RejectedEnvelope");
  EXPECT_EQ(alice.error(join(json(std::vector<int>(16385, 0)), "bob", bob.fingerprint)),
            "InvalidHandle");
  // A Welcome in place of a key package.
  EXPECT_EQ(carol.error({{"op", "inspect"}, {"frame", welcome}, {"peer", "bob"}}),
            "RejectedEnvelope");
  // Own handle, also in another letter case.
  EXPECT_EQ(alice.error(join(welcome, "alice", bob.fingerprint)), "InvalidHandle");
  EXPECT_EQ(alice.error(join(welcome, "ALICE", bob.fingerprint)), "InvalidHandle");
  EXPECT_EQ(carol.error(invite(carol.key_package(), "Carol", carol.fingerprint)), "InvalidHandle");
  EXPECT_EQ(carol.status()["peer"], "");
  EXPECT_EQ(alice.call(join(welcome, "bob", bob.fingerprint))["paired"], true);
}

TEST(Pairing, AnotherSelectedPeerIsRefusedBeforeTheFrameIsRead) {
  Party alice("alice");
  alice.call(select("carol", true));
  EXPECT_EQ(alice.error(invite(json::array({1, 2, 3}), "bob", std::string(64, 'a'))),
            "IdentityMismatch");
  EXPECT_EQ(alice.error(join(json::array({1, 2, 3}), "bob", std::string(64, 'a'))),
            "IdentityMismatch");
}

}  // namespace
}  // namespace tovir::testing
