// Conversations that last: a full vault refuses what does not fit and stays usable, and a long
// exchange with duplicates, late receipts, history deletions and reopenings keeps working.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "integration/parties.hpp"

namespace tovir::testing {
namespace {

#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

using nlohmann::json;

json send(const std::string& text) { return {{"op", "send"}, {"text", text}}; }
json receive(const json& frame) { return {{"op", "receive"}, {"frame", frame}}; }

// The vault file's bytes: every checkpoint seals with a fresh nonce, so any write changes them.
std::string vault_bytes(const Party& p) {
  std::ifstream in(p.dir.path() / "vault.tovir", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A state that would not fit the 4 MiB vault is refused with CapacityReached and changes
// nothing: the vault is neither written nor poisoned, and the same request succeeds once the user
// has made room. A peer cannot wedge the receiver this way either.
TEST(Capacity, AFullVaultRefusesWhatDoesNotFitAndStaysUsable) {
  Party alice("alice");
  Party bob("bob");
  pair(bob, alice);

  // alice fills her own vault with her texts.
  const std::string text(4000, 's');
  int sent = 0;
  json refused;
  while (true) {
    refused = alice.worker->request(send(text));
    if (!refused.value("ok", false)) break;
    ++sent;
  }
  EXPECT_EQ(refused["error"], "CapacityReached");
  EXPECT_GT(sent, 150);
  const std::string full = vault_bytes(alice);
  EXPECT_EQ(alice.error(send(text)), "CapacityReached");
  EXPECT_EQ(vault_bytes(alice), full);  // nothing written
  EXPECT_EQ(alice.status()["history"].size(), static_cast<std::size_t>(sent));
  EXPECT_EQ(alice.call({{"op", "pending"}})["entries"].size(), static_cast<std::size_t>(sent));
  ASSERT_TRUE(alice.call({{"op", "delete_local_history"}})["deletedLocally"]);
  const json frame = alice.call(send(text))["frame"];
  bob.relock();  // filling alice's vault may take longer than bob's idle lock (a slow build)
  EXPECT_EQ(bob.call(receive(frame))["kind"], "message");

  // bob sends texts of control characters, which the vault keeps six times as large: alice's
  // vault fills up, the frame that does not fit is refused, and it is accepted later.
  const std::string controls(2000, '\x01');
  json frame_that_did_not_fit;
  for (int i = 0; i < 1000 && frame_that_did_not_fit.is_null(); ++i) {
    if (i % 30 == 29) bob.call({{"op", "delete_local_history"}});  // bob keeps his vault small
    const json f = bob.call(send(controls))["frame"];
    const json event = alice.worker->request(receive(f));
    if (event.value("ok", false)) continue;
    EXPECT_EQ(event["error"], "CapacityReached");
    frame_that_did_not_fit = f;
  }
  ASSERT_FALSE(frame_that_did_not_fit.is_null());
  EXPECT_EQ(alice.error(receive(frame_that_did_not_fit)), "CapacityReached");
  EXPECT_NO_THROW(alice.status());
  ASSERT_TRUE(alice.call({{"op", "delete_local_history"}})["deletedLocally"]);
  // Room is made by handing over the receipts waiting in the outbox, too.
  const json pending = alice.call({{"op", "pending"}});
  for (const json& entry : pending["entries"]) {
    alice.call({{"op", "receipt_handed"}, {"id", entry["id"]}});
  }
  EXPECT_EQ(alice.call(receive(frame_that_did_not_fit))["kind"], "message");
  alice.relock();
  EXPECT_EQ(alice.status()["history"].size(), 1u);
}

// Two front ends that use the worker for a long time, the way front ends do: texts both ways with
// receipts, repeated handovers, receipts that arrive after their texts were deleted, history
// deleted when it nears its limit, and vaults locked and opened again. After 3000 texts the
// conversation still works and both vaults open. (Frames from one sender may be handed over out
// of order only within the group's window of five, so a late receipt is late by one exchange.)
TEST(LongConversation, ThreeThousandTextsKeepFlowing) {
  Party alice("alice", /*in_memory=*/true);
  Party bob("bob", /*in_memory=*/true);
  pair(bob, alice);
  std::mt19937 random(20261215);
  std::map<Party*, int> history;  // entries each side holds, as a front end would count them
  struct Late {
    Party* from;
    json receipt;
  };
  std::optional<Late> late;

  // Under the sanitizers and against the Windows worker under wine, where each request costs
  // several times as much, 1200 texts still carry both sides many times past the 100 records of
  // received frames and past the group's forward distance of 1000.
  const int texts = kSanitized || worker_runs_under_wine() ? 1200 : 3000;
  for (int i = 0; i < texts; ++i) {
    Party& from = i % 3 == 0 ? bob : alice;
    Party& to = &from == &alice ? bob : alice;
    const json frame = from.call(send("text " + std::to_string(i)))["frame"];
    const json event = to.call(receive(frame));
    ASSERT_EQ(event["kind"], "message") << i;
    ++history[&from];
    ++history[&to];
    if (random() % 10 == 0) {  // handed over twice: a duplicate with the same receipt
      const json again = to.call(receive(frame));
      ASSERT_EQ(again["kind"], "duplicate") << i;
      ASSERT_EQ(again["receipt"], event["receipt"]) << i;
    }
    to.call({{"op", "receipt_handed"}, {"id", frame_id(event["receipt"])}});
    if (late) {  // the receipt held back one exchange ago, for a text deleted meanwhile
      ASSERT_EQ(late->from->call(receive(late->receipt))["kind"], "delivered") << i;
      late.reset();
    }
    if (random() % 20 == 0) {
      late = Late{&from, event["receipt"]};
      from.call({{"op", "delete_local_history"}});
      history[&from] = 0;
    } else {
      ASSERT_EQ(from.call(receive(event["receipt"]))["kind"], "delivered") << i;
    }
    for (Party* p : {&alice, &bob}) {
      if (history[p] < 480) continue;
      p->call({{"op", "delete_local_history"}});
      history[p] = 0;
    }
    if (i % 700 == 699) {
      alice.relock();
      bob.relock();
    }
  }
  if (late) {
    EXPECT_EQ(late->from->call(receive(late->receipt))["kind"], "delivered");
  }
  alice.relock();
  bob.relock();
  const json last = alice.call(send("still here"))["frame"];
  EXPECT_EQ(bob.call(receive(last))["text"], "still here");
}

}  // namespace
}  // namespace tovir::testing
