// Two paired workers exchanging texts and receipts through their front ends' hands.

#include <gtest/gtest.h>

#include "integration/parties.hpp"

namespace tovir::testing {
namespace {

using nlohmann::json;

json send(const std::string& text) { return {{"op", "send"}, {"text", text}}; }
json receive(const json& frame) { return {{"op", "receive"}, {"frame", frame}}; }
const json kPending = {{"op", "pending"}};

class Chat : public ::testing::Test {
 protected:
  Party alice_{"alice"};
  Party bob_{"bob"};
  void SetUp() override { pair(bob_, alice_); }

  // Carries a text from `from` to `to` and the receipt back; returns the text frame.
  json deliver(Party& from, Party& to, const std::string& text) {
    const json frame = from.call(send(text))["frame"];
    const json event = to.call(receive(frame));
    EXPECT_EQ(event["kind"], "message");
    const json receipt = event["receipt"];
    to.call({{"op", "receipt_handed"}, {"id", frame_id(receipt)}});
    EXPECT_EQ(from.call(receive(receipt)), json({{"id", frame_id(frame)}, {"kind", "delivered"}}));
    return frame;
  }
};

TEST_F(Chat, TextAndReceiptTravelBothWays) {
  const json frame = alice_.call(send("hi bob"))["frame"];
  const std::string id = frame_id(frame);
  EXPECT_EQ(alice_.call(kPending),
            json({{"entries", {{{"frame", frame}, {"id", id}, {"receipt", false}}}}}));
  EXPECT_EQ(alice_.status()["pending"], 1);
  EXPECT_EQ(alice_.status()["history"],
            json::parse(R"([{"archived":false,"delivered":false,"id":")" + id +
                        R"(","own":true,"text":"hi bob"}])"));

  const json event = bob_.call(receive(frame));
  EXPECT_EQ(event["kind"], "message");
  EXPECT_EQ(event["id"], id);
  EXPECT_EQ(event["text"], "hi bob");
  EXPECT_EQ(event.size(), 4u);
  const json receipt = event["receipt"];
  const json bob_pending = bob_.call(kPending)["entries"];
  ASSERT_EQ(bob_pending.size(), 1u);
  EXPECT_EQ(bob_pending[0]["receipt"], true);
  EXPECT_EQ(bob_pending[0]["frame"], receipt);
  EXPECT_EQ(bob_pending[0]["id"], frame_id(receipt));  // the receipt's own id
  EXPECT_EQ(bob_.status()["pending"], 0);                // receipts are not counted
  EXPECT_EQ(bob_.status()["history"][0]["delivered"], true);

  EXPECT_EQ(bob_.call({{"op", "receipt_handed"}, {"id", frame_id(receipt)}}),
            json({{"retired", true}}));
  EXPECT_EQ(bob_.error({{"op", "receipt_handed"}, {"id", frame_id(receipt)}}), "InvalidMessage");
  EXPECT_EQ(bob_.call(kPending), json({{"entries", json::array()}}));

  EXPECT_EQ(alice_.call(receive(receipt)), json({{"id", id}, {"kind", "delivered"}}));
  EXPECT_EQ(alice_.status()["history"][0]["delivered"], true);
  EXPECT_EQ(alice_.call(kPending), json({{"entries", json::array()}}));

  deliver(bob_, alice_, "and back");
  EXPECT_EQ(alice_.status()["history"].size(), 2u);
  EXPECT_EQ(bob_.status()["conversations"][0]["lastMessage"], "and back");
}

TEST_F(Chat, RepeatsAreAbsorbed) {
  const json frame = alice_.call(send("once"))["frame"];
  const json first = bob_.call(receive(frame));
  EXPECT_EQ(bob_.call(receive(frame)), json({{"kind", "duplicate"}, {"receipt", first["receipt"]}}));
  EXPECT_EQ(bob_.status()["history"].size(), 1u);
  EXPECT_EQ(alice_.call(receive(first["receipt"]))["kind"], "delivered");
  EXPECT_EQ(alice_.call(receive(first["receipt"])), json({{"kind", "duplicate"}, {"receipt", nullptr}}));
  // The text frame can be handed over again until its receipt arrives; text frames are never
  // retired by receipt_handed.
  const json again = alice_.call(send("twice"))["frame"];
  EXPECT_EQ(alice_.error({{"op", "receipt_handed"}, {"id", frame_id(again)}}), "InvalidMessage");
  EXPECT_EQ(alice_.call(kPending)["entries"].size(), 1u);
}

TEST_F(Chat, OutOfOrderDeliveryWithinTheTolerance) {
  std::vector<json> frames;
  for (int i = 0; i < 5; ++i) frames.push_back(alice_.call(send("m" + std::to_string(i)))["frame"]);
  for (int i : {3, 0, 4, 2, 1}) {
    EXPECT_EQ(bob_.call(receive(frames[static_cast<std::size_t>(i)]))["text"], "m" + std::to_string(i));
  }
  EXPECT_EQ(bob_.status()["history"].size(), 5u);
}

TEST_F(Chat, RefusedFramesChangeNothingAndTheGenuineFrameStillWorks) {
  const json frame = alice_.call(send("genuine"))["frame"];
  const json before = bob_.status();
  json extra = frame;
  extra.push_back(0);
  json flipped_last = frame;
  flipped_last[frame.size() - 1] = frame[frame.size() - 1].get<int>() ^ 1;
  json flipped_middle = frame;
  flipped_middle[frame.size() / 2] = frame[frame.size() / 2].get<int>() ^ 0x40;
  const json key_package = Party("carol").key_package();
  const struct {
    const char* what;
    json frame;
    std::string error;
  } cases[] = {
      {"empty", json::array(), "RejectedEnvelope"},
      {"16385 bytes", json(std::vector<int>(16385, 1)), "RejectedEnvelope"},
      {"one extra byte", extra, "RejectedEnvelope"},
      {"tampered tag", flipped_last, "RejectedEnvelope"},
      {"tampered ciphertext", flipped_middle, "RejectedEnvelope"},
      {"welcome", bob_.call({{"op", "saved_welcome"}})["frame"], "RejectedEnvelope"},
      {"key package", key_package, "RejectedEnvelope"},
      {"own frame", bob_.call(send("mine"))["frame"], "RejectedEnvelope"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bob_.error(receive(c.frame)), c.error) << c.what;
  }
  json after = bob_.status();
  // bob's own text is the only change.
  ASSERT_EQ(after["history"].size(), 1u);
  after["history"] = before["history"];
  after["pending"] = before["pending"];
  after["conversations"] = before["conversations"];
  EXPECT_EQ(after, before);
  EXPECT_EQ(bob_.call(receive(frame))["text"], "genuine");
}

TEST_F(Chat, LateReceiptAfterDeletingTheHistory) {
  const json frame = alice_.call(send("soon gone"))["frame"];
  const json incoming = bob_.call(send("from bob"))["frame"];
  alice_.call(receive(incoming));  // a receipt frame for bob waits in alice's outbox
  const json event = bob_.call(receive(frame));

  EXPECT_EQ(alice_.call({{"op", "delete_local_history"}}), json({{"deletedLocally", true}}));
  const json s = alice_.status();
  EXPECT_EQ(s["history"], json::array());
  EXPECT_EQ(s["pending"], 0);
  const json left = alice_.call(kPending)["entries"];
  ASSERT_EQ(left.size(), 1u);  // only the receipt for bob's text stays
  EXPECT_EQ(left[0]["receipt"], true);

  EXPECT_EQ(alice_.call(receive(event["receipt"])),
            json({{"id", frame_id(frame)}, {"kind", "delivered"}}));
  EXPECT_EQ(alice_.status()["history"], json::array());
  // The deleted text, handed over again, is still a duplicate on bob's side.
  EXPECT_EQ(bob_.call(receive(frame))["kind"], "duplicate");
  EXPECT_EQ(alice_.call({{"op", "delete_local_history"}}), json({{"deletedLocally", true}}));
}

TEST_F(Chat, LockingBetweenAnyTwoStepsLosesNothing) {
  const json frame = alice_.call(send("durable"))["frame"];
  alice_.relock();
  EXPECT_EQ(alice_.call(kPending)["entries"][0]["frame"], frame);
  bob_.relock();
  const json event = bob_.call(receive(frame));
  bob_.relock();
  EXPECT_EQ(bob_.call(receive(frame)), json({{"kind", "duplicate"}, {"receipt", event["receipt"]}}));
  EXPECT_EQ(bob_.call(kPending)["entries"][0]["frame"], event["receipt"]);
  bob_.call({{"op", "receipt_handed"}, {"id", frame_id(event["receipt"])}});
  bob_.relock();
  EXPECT_EQ(bob_.call(kPending)["entries"], json::array());
  EXPECT_EQ(alice_.call(receive(event["receipt"]))["kind"], "delivered");
  alice_.relock();
  EXPECT_EQ(alice_.status()["history"][0]["delivered"], true);
  // The ratchets continue after every reload.
  deliver(alice_, bob_, "after reloads");
  deliver(bob_, alice_, "and back");
}

TEST_F(Chat, SendChecks) {
  EXPECT_EQ(alice_.error(send("")), "InvalidMessage");
  EXPECT_EQ(alice_.error(send(" \t\r\n")), "InvalidMessage");
  EXPECT_EQ(alice_.error(send("\xc2\xa0\xc2\xa0")), "InvalidMessage");
  EXPECT_EQ(alice_.error(send(std::string(4001, 'x'))), "InvalidMessage");
  std::string three_byte;
  for (int i = 0; i < 1334; ++i) three_byte += "\xe2\x82\xac";
  EXPECT_EQ(alice_.error(send(three_byte)), "InvalidMessage");
  const json frame = alice_.call(send(std::string(4000, 'x')))["frame"];
  EXPECT_EQ(bob_.call(receive(frame))["text"].get<std::string>().size(), 4000u);
  alice_.call(send("  padded  "));
  EXPECT_EQ(alice_.status()["history"][1]["text"], "  padded  ");
  // Control characters grow six-fold in the payload: the frame would exceed 16384 bytes.
  EXPECT_EQ(alice_.error(send(std::string(4000, '\x01'))), "CapacityReached");
  // And the failed attempt left the ratchet where it was: the next frame is received normally.
  EXPECT_EQ(bob_.call(receive(alice_.call(send("next"))["frame"]))["text"], "next");
}

TEST(Transport, UnpairedConversationsRefuseMessages) {
  Party alice("alice");
  EXPECT_EQ(alice.error(send("hi")), "PeerNotVerified");
  EXPECT_EQ(alice.error(receive(json::array({1}))), "PeerNotVerified");
  EXPECT_EQ(alice.call(kPending), json({{"entries", json::array()}}));
  EXPECT_EQ(alice.call({{"op", "delete_local_history"}}), json({{"deletedLocally", true}}));
}

TEST(Transport, ConversationWrapperAddressesMessages) {
  Party alice("alice"), bob("bob"), carol("carol");
  alice.call({{"op", "select_conversation"}, {"peer", "bob"}, {"create", true}});
  pair(bob, alice);
  alice.call({{"op", "select_conversation"}, {"peer", "carol"}, {"create", true}});
  pair(carol, alice);
  const json to_bob = alice.in("bob", send("for bob"))["frame"];
  EXPECT_EQ(alice.status()["peer"], "bob");
  const json to_bob_too = alice.call(send("also for bob"))["frame"];
  EXPECT_EQ(bob.call(receive(to_bob))["text"], "for bob");
  EXPECT_EQ(bob.call(receive(to_bob_too))["text"], "also for bob");
  EXPECT_EQ(carol.error(receive(to_bob)), "RejectedEnvelope");
  const json to_carol = alice.in("carol", send("for carol"))["frame"];
  EXPECT_EQ(carol.call(receive(to_carol))["text"], "for carol");
  EXPECT_EQ(alice.in("bob", kPending)["entries"].size(), 2u);
}

}  // namespace
}  // namespace tovir::testing
