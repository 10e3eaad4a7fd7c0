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

TEST(Conversations, SwitchingKeepsEachConversationsFields) {
  Party alice("alice"), bob("bob"), carol("carol"), dave("dave");
  const json first_kp = alice.key_package();
  // bob: paired; carol: requested, unpaired; dave: unpaired.
  alice.call(select("bob", true));
  EXPECT_NE(alice.key_package(), first_kp);  // a fresh contact key package
  pair(bob, alice);
  const json with_bob = alice.status();
  alice.call(select("carol", true));
  EXPECT_EQ(alice.status()["paired"], false);
  alice.call({{"op", "request_contact"}});
  const json carol_kp = alice.key_package();
  alice.call(select("Dave", true));
  const json s = alice.status();
  EXPECT_EQ(s["peer"], "Dave");
  std::vector<std::string> order;
  for (const auto& c : s["conversations"]) order.push_back(c["peer"]);
  EXPECT_EQ(order, (std::vector<std::string>{"bob", "carol", "Dave"}));
  EXPECT_EQ(s["conversations"][1]["requestPending"], true);
  EXPECT_EQ(s["conversations"][0]["paired"], true);

  // Back to bob: everything as it was, and a conversation wrapper leaves its peer selected.
  EXPECT_EQ(alice.call(select("bob", false))["paired"], true);
  json back = alice.status();
  back.erase("conversations");
  json expected = with_bob;
  expected.erase("conversations");
  EXPECT_EQ(back, expected);
  EXPECT_EQ(alice.in("carol", {{"op", "status"}})["requestPending"], true);
  EXPECT_EQ(alice.status()["peer"], "carol");
  EXPECT_EQ(alice.key_package(), carol_kp);
  alice.relock();
  EXPECT_EQ(alice.status()["peer"], "carol");
  EXPECT_EQ(alice.in("bob", {{"op", "status"}})["paired"], true);
}

TEST(Conversations, SelectionRules) {
  Party alice("alice");
  EXPECT_EQ(alice.error({{"op", "request_contact"}}), "AlreadyPaired");  // no peer yet
  EXPECT_EQ(alice.error(select("ALICE", true)), "InvalidHandle");
  EXPECT_EQ(alice.error(select("b!b", true)), "InvalidHandle");
  EXPECT_EQ(alice.error(select("bob", false)), "NotPaired");
  EXPECT_EQ(alice.error({{"op", "conversation"}, {"peer", "bob"}, {"command", {{"op", "send"}, {"text", "x"}}}}),
            "NotPaired");
  alice.call(select("bob", true));
  EXPECT_EQ(alice.call({{"op", "request_contact"}})["requestPending"], true);
  alice.call(select("carol", true));
  EXPECT_EQ(alice.error(select("Bob", false)), "NotPaired");  // matching is exact
  EXPECT_EQ(alice.error(select("Bob", true)), "InvalidHandle");  // a case variant of bob
  EXPECT_EQ(alice.error(select("CAROL", true)), "InvalidHandle");  // of the current peer
  // Selecting the current peer again writes nothing.
  const auto before = read_file(alice.dir.path() / "vault.tovir");
  alice.call(select("carol", true));
  EXPECT_EQ(read_file(alice.dir.path() / "vault.tovir"), before);
  alice.relock();  // and the vault still opens
}

TEST(Conversations, AtMostThirtyTwo) {
  Party alice("alice");
  for (int i = 0; i < 32; ++i) alice.call(select("peer" + std::to_string(i), true));
  EXPECT_EQ(alice.error(select("peer32", true)), "CapacityReached");
  EXPECT_EQ(alice.call(select("peer5", false))["peer"], "peer5");
  EXPECT_EQ(alice.status()["conversations"].size(), 32u);
  alice.relock();
  EXPECT_EQ(alice.status()["conversations"].size(), 32u);
}

TEST(Search, HitsFromParkedConversationsFirstNewestFirst) {
  Party alice("alice"), bob("bob"), carol("carol");
  alice.call(select("bob", true));
  pair(bob, alice);
  alice.call({{"op", "send"}, {"text", "Hello bob, first"}});
  alice.call({{"op", "send"}, {"text", "nothing here"}});
  alice.call({{"op", "send"}, {"text", "second HELLO to bob"}});
  alice.call(select("carol", true));
  pair(carol, alice);
  alice.call({{"op", "send"}, {"text", "hello carol"}});
  alice.call({{"op", "send"}, {"text", "caf\xc3\x89 hello"}});

  const json hits = alice.call({{"op", "search"}, {"query", "  HeLLo \xc2\xa0"}})["messages"];
  std::vector<std::string> texts;
  for (const auto& h : hits) texts.push_back(h["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"second HELLO to bob", "Hello bob, first",
                                             "caf\xc3\x89 hello", "hello carol"}));
  EXPECT_EQ(hits[0]["peer"], "bob");
  EXPECT_EQ(hits[0]["own"], true);
  EXPECT_EQ(hits[0].size(), 4u);
  EXPECT_EQ(alice.call({{"op", "search"}, {"query", "CAF\xc3\xa9"}})["messages"].size(), 1u);
  EXPECT_EQ(alice.call({{"op", "search"}, {"query", " \t "}}), json({{"messages", json::array()}}));
  EXPECT_EQ(alice.call({{"op", "search"}, {"query", std::string(120, 'x')}})["messages"],
            json::array());
  EXPECT_EQ(alice.error({{"op", "search"}, {"query", std::string(121, ' ')}}), "InvalidMessage");
}

}  // namespace
}  // namespace tovir::testing
