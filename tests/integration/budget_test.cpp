// The records a worker keeps for itself stay within their budget whatever a year of use or a
// hostile peer did, so that the user's clean-up always brings a conversation back: texts flow
// again in every conversation and a new contact can be added. And no direction between two
// workers dies while both still show the pair as paired and verified.

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "integration/parties.hpp"
#include "support/crafted_peer.hpp"

namespace tovir::testing {
namespace {

using nlohmann::json;

json send(const std::string& text) { return {{"op", "send"}, {"text", text}}; }
json receive(const json& frame) { return {{"op", "receive"}, {"frame", frame}}; }
json receipt_handed(const json& receipt) {
  return {{"op", "receipt_handed"}, {"id", frame_id(receipt)}};
}
const json kDeleteHistory = {{"op", "delete_local_history"}};

// What the worker may keep for itself in all of its conversations together (README, "Limits").
constexpr std::size_t kWorkerShare = 1024 * 1024;

#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// Under the sanitizers and against the Windows worker under wine each request costs several times
// as much; fewer texts still carry every conversation far past its 100 records of received frames
// and one sender past the group's forward distance of 1000.
const bool kSlow = kSanitized || worker_runs_under_wine();

std::size_t vault_json_size(const Party& p) {
  const auto vault = SealedVault::open(p.dir.path() / "vault.tovir", kTestPassphrase);
  EXPECT_TRUE(vault.has_value());
  return vault ? vault->json.size() : 0;
}

// A text both ways, each with its receipt carried back.
void exchange_texts(Party& a, Party& b, const std::string& a_peer, const std::string& b_peer) {
  const json from_a = a.in(a_peer, send("still there, " + b_peer + "?"))["frame"];
  const json at_b = b.in(b_peer, receive(from_a));
  ASSERT_EQ(at_b["kind"], "message");
  ASSERT_EQ(a.in(a_peer, receive(at_b["receipt"]))["kind"], "delivered");
  const json from_b = b.in(b_peer, send("yes, " + a_peer))["frame"];
  const json at_a = a.in(a_peer, receive(from_b));
  ASSERT_EQ(at_a["kind"], "message");
  ASSERT_EQ(b.in(b_peer, receive(at_a["receipt"]))["kind"], "delivered");
}

// alice receives a thousand texts from each of five contacts, handing over every receipt and
// deleting her history whenever it nears its limit, as an ordinary user does over a year. Once
// she has deleted every history her vault is back within the worker's share, every conversation
// still carries texts both ways, and a sixth contact can be added.
TEST(Budget, FiveContactsSendAThousandTextsEachAndTheCleanUpBringsEverythingBack) {
  Party alice("alice", /*in_memory=*/true);
  std::vector<std::unique_ptr<Party>> contacts;
  for (const char* name : {"bob", "carol", "dave", "erin", "frank"}) {
    contacts.push_back(std::make_unique<Party>(name, /*in_memory=*/true));
    alice.call({{"op", "select_conversation"}, {"peer", name}, {"create", true}});
    pair(*contacts.back(), alice);
  }

  for (auto& contact : contacts) {
    Party& c = *contact;
    c.relock();  // idle while the others were sending, its vault has been locked
    for (int i = 0; i < (kSlow ? 200 : 1000); ++i) {
      if (i % 400 == 399) {
        c.call(kDeleteHistory);
        alice.in(c.handle, kDeleteHistory);
      }
      const json frame = c.call(send("text " + std::to_string(i)))["frame"];
      const json event = alice.in(c.handle, receive(frame));
      ASSERT_EQ(event["kind"], "message") << c.handle << " " << i << ": " << event.dump();
      alice.in(c.handle, receipt_handed(event["receipt"]));
    }
  }

  for (auto& c : contacts) {
    alice.in(c->handle, kDeleteHistory);
    EXPECT_EQ(alice.in(c->handle, {{"op", "pending"}})["entries"], json::array());
  }
  EXPECT_LE(vault_json_size(alice), kWorkerShare);

  alice.relock();
  for (auto& c : contacts) {
    c->relock();
    exchange_texts(alice, *c, c->handle, "alice");
  }
  Party grace("grace", /*in_memory=*/true);
  alice.call({{"op", "select_conversation"}, {"peer", "grace"}, {"create", true}});
  pair(grace, alice);
  exchange_texts(alice, grace, "grace", "alice");
}

// A peer chooses the group id of the group it invites into; one of 12,000 bytes would make every
// receipt the invitee keeps twelve kilobytes. It is refused at the door, and an ordinary peer of
// another implementation (a 32-byte group id) still pairs and talks.
TEST(Budget, AWelcomeWithAHugeGroupIdIsRefused) {
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  Party alice("alice");
  const json key_package = alice.key_package();
  const auto join = [&](CraftedPeer& peer, const Bytes& welcome) {
    return json{{"op", "join"},
                {"frame", bytes_json(welcome)},
                {"peer", peer.handle()},
                {"expected", peer.fingerprint()}};
  };

  PeerShape huge_group_id;
  huge_group_id.group_id_length = 12000;
  CraftedPeer hostile("mallory", huge_group_id, now);
  const Bytes huge = hostile.invite(json_bytes(key_package));
  ASSERT_EQ(alice.error(join(hostile, huge)), "RejectedEnvelope");
  EXPECT_EQ(alice.status()["paired"], false);
  EXPECT_EQ(alice.key_package(), key_package);

  CraftedPeer ordinary("mallory", PeerShape{}, now);
  alice.call(join(ordinary, ordinary.invite(json_bytes(key_package))));
  const json event = alice.call(receive(bytes_json(ordinary.text("hello from afar"))));
  EXPECT_EQ(event["text"], "hello from afar");
  EXPECT_TRUE(ordinary.read(json_bytes(event["receipt"])));
  EXPECT_TRUE(ordinary.read(json_bytes(alice.call(send("hello back"))["frame"])));
}

// bob receives alice's text, but its receipt is lost on the way back. Many texts later, long
// after bob's record of the text gave up its receipt frame, alice's front end hands the text over
// again: bob answers with a fresh receipt (also waiting in his outbox), and alice's text becomes
// delivered.
TEST(Budget, ALostReceiptIsMadeAgainWhenTheTextIsHandedOverLater) {
  Party alice("alice");
  Party bob("bob");
  pair(bob, alice);
  const json lost = alice.call(send("did you get this?"))["frame"];
  const json first = bob.call(receive(lost));
  bob.call(receipt_handed(first["receipt"]));  // handed over, and lost on the way
  for (int i = 0; i < 30; ++i) {
    const json frame = alice.call(send("and this " + std::to_string(i)))["frame"];
    const json event = bob.call(receive(frame));
    bob.call(receipt_handed(event["receipt"]));
    ASSERT_EQ(alice.call(receive(event["receipt"]))["kind"], "delivered");
  }
  ASSERT_EQ(alice.status()["pending"], 1);

  const json again = bob.call(receive(lost));
  ASSERT_EQ(again["kind"], "duplicate");
  ASSERT_TRUE(again["receipt"].is_array());
  EXPECT_NE(again["receipt"], first["receipt"]);
  EXPECT_EQ(bob.call({{"op", "pending"}})["entries"],
            json::array({{{"frame", again["receipt"]},
                          {"id", frame_id(again["receipt"])},
                          {"receipt", true}}}));
  EXPECT_EQ(bob.call(receive(lost)), again);  // the same one for a further repeat
  EXPECT_EQ(alice.call(receive(again["receipt"])),
            json({{"id", frame_id(lost)}, {"kind", "delivered"}}));
  EXPECT_EQ(alice.status()["pending"], 0);
  EXPECT_EQ(bob.status()["history"].size(), 31u);
}

// alice sends 2100 texts and deletes her history every few hundred; bob receives each one at
// once, but his receipts reach alice only after all of them, long after their texts were deleted.
// Each is accepted as delivered, so alice's chain for bob keeps up and bob's later texts are read.
TEST(Budget, LateReceiptsAfterDeletionsKeepTheDirectionAlive) {
  Party alice("alice", /*in_memory=*/true);
  Party bob("bob", /*in_memory=*/true);
  pair(bob, alice);
  struct Late {
    std::string text_id;
    json receipt;
  };
  std::vector<Late> late;
  for (int i = 0; i < (kSlow ? 1100 : 2100); ++i) {
    if (i % 400 == 399) {
      alice.call(kDeleteHistory);
      bob.call(kDeleteHistory);
    }
    const json frame = alice.call(send("late " + std::to_string(i)))["frame"];
    const json event = bob.call(receive(frame));
    ASSERT_EQ(event["kind"], "message") << i;
    bob.call(receipt_handed(event["receipt"]));
    late.push_back({frame_id(frame), event["receipt"]});
  }
  alice.call(kDeleteHistory);
  alice.relock();
  std::size_t not_delivered = 0;
  for (const Late& l : late) {
    const json reply = alice.worker->request(receive(l.receipt));
    if (reply.value("value", json()) != json({{"id", l.text_id}, {"kind", "delivered"}})) {
      ++not_delivered;
    }
  }
  EXPECT_EQ(not_delivered, 0u);
  exchange_texts(alice, bob, "bob", "alice");
}

}  // namespace
}  // namespace tovir::testing
