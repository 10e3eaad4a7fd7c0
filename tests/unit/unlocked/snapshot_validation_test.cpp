/*
 * Checks the content rules of a snapshot, first validate_snapshot as a table, then
 * validate_unpaired_fields on its own. Each row changes a fresh copy of the valid sample with a
 * small function and states whether the result must still pass; a refusal must carry InvalidVault.
 * The helpers build lists of a chosen length, distinct parked peers and the state before pairing,
 * so that a row about one rule does not stumble over another. The second test shows which rule for
 * the current conversation validate_snapshot leaves to its caller.
 */
#include "unlocked/snapshot_validation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "unit/unlocked/snapshot_samples.hpp"

namespace tovir {
namespace {

using testing::bytes_of;
using testing::paired_conversation;
using testing::sample_snapshot;
using testing::unpaired_conversation;

template <class T>
std::vector<T> many(std::size_t n, const T& item) {
  // The copies share one id. The rows at the exact limit still pass, so validate_snapshot counts
  // entries and does not ask for distinct ids.
  return std::vector<T>(n, item);
}

// `count` parked conversations with distinct peers.
std::vector<Conversation> conversations(std::size_t count) {
  std::vector<Conversation> out;
  // The names differ because parked peers must be unique regardless of case, and
  // unpaired_conversation supplies the key package that a parked conversation without a group
  // needs. The number of peers is then the one thing under test.
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(unpaired_conversation("peer_" + std::to_string(i)));
  return out;
}

// The current conversation without a group, as it is before pairing.
void unpair_current(Snapshot& s) {
  // Clearing the group alone would leave a peer key and a verified mark, which
  // validate_unpaired_fields refuses. The key package and the peer stay: the first is required
  // without a group, the second is removed separately by the rows that need it.
  s.current.group_id.clear();
  s.current.public_key.clear();
  s.current.verified = false;
}

TEST(SnapshotValidation, EachRule) {
  struct Case {
    const char* name;
    std::function<void(Snapshot&)> mutate;
    bool valid;
  };
  const HistoryEntry entry = testing::history_entry("h", true, "t");
  const OutboxEntry frame{"o", bytes_of({1}), false};
  const SeenEnvelope seen{"s", std::nullopt};
  const std::string seed(64, 'f');

  // The sample has "bob" as current peer with a group and two parked conversations: index 0,
  // "carol", has a group, and index 1, "dave#100", has none. The index in a row therefore chooses
  // the rule: `readd` is refused on 0 because of its group, but allowed on 1. Limits are tried at
  // the last accepted and first refused value, such as 31 parked peers plus the current one for
  // 32, and 32 plus one for 33.
  const std::vector<Case> cases = {
      {"sample", [](Snapshot&) {}, true},
      // 1. the current peer
      {"no current peer",
       [](Snapshot& s) {
         // The group has to go along with the peer, since a group without a current peer is
         // refused by rule 7 and the row would then fail for another reason.
         unpair_current(s);
         s.current.peer.clear();
       },
       true},
      {"invalid current peer", [](Snapshot& s) { s.current.peer = "bo"; }, false},
      {"current peer is the own handle in another case",
       [](Snapshot& s) { s.current.peer = "ALICE#1234"; }, false},
      // 2. peers in total
      {"32 peers with a current one", [](Snapshot& s) { s.conversations = conversations(31); },
       true},
      {"33 peers with a current one", [](Snapshot& s) { s.conversations = conversations(32); },
       false},
      {"32 parked peers and no current one",
       [](Snapshot& s) {
         unpair_current(s);
         s.current.peer.clear();
         // Without a current peer the full 32 places are open to parked ones; with "bob" present,
         // the same list is one too many.
         s.conversations = conversations(32);
       },
       true},
      {"33 parked peers and no current one",
       [](Snapshot& s) {
         unpair_current(s);
         s.current.peer.clear();
         s.conversations = conversations(33);
       },
       false},
      // 3. each conversation
      {"invalid parked peer", [](Snapshot& s) { s.conversations[1].peer = "dave#012"; }, false},
      {"parked peer is the own handle in another case",
       [](Snapshot& s) { s.conversations[1].peer = "alice#1234"; }, false},
      {"parked peers differing only in case",
       [](Snapshot& s) { s.conversations[1].peer = "CAROL"; }, false},
      {"parked peer is the current peer in another case",
       [](Snapshot& s) { s.conversations[0].peer = "Bob"; }, false},
      {"parked history of 500", [&](Snapshot& s) { s.conversations[0].history = many(500, entry); },
       true},
      {"parked history of 501", [&](Snapshot& s) { s.conversations[0].history = many(501, entry); },
       false},
      {"parked outbox of 500", [&](Snapshot& s) { s.conversations[0].outbox = many(500, frame); },
       true},
      {"parked outbox of 501", [&](Snapshot& s) { s.conversations[0].outbox = many(501, frame); },
       false},
      {"parked seen of 1000", [&](Snapshot& s) { s.conversations[0].seen = many(1000, seen); },
       true},
      {"parked seen of 1001", [&](Snapshot& s) { s.conversations[0].seen = many(1001, seen); },
       false},
      {"parked deleted ids 1000",
       [](Snapshot& s) { s.conversations[0].deleted_sent = many<std::string>(1000, "d"); }, true},
      {"parked deleted ids 1001",
       [](Snapshot& s) { s.conversations[0].deleted_sent = many<std::string>(1001, "d"); }, false},
      {"parked group with a pending re-add", [](Snapshot& s) { s.conversations[0].readd = true; },
       false},
      {"parked re-add without a group", [](Snapshot& s) { s.conversations[1].readd = true; }, true},
      {"unpaired parked without key package",
       [](Snapshot& s) { s.conversations[1].key_package.clear(); }, false},
      {"unpaired parked with a peer key",
       [](Snapshot& s) { s.conversations[1].public_key = bytes_of({1}); }, false},
      {"unpaired parked but verified", [](Snapshot& s) { s.conversations[1].verified = true; },
       false},
      // 4. schema
      {"schema 2", [](Snapshot& s) { s.schema = 2; }, true},
      {"schema 1", [](Snapshot& s) { s.schema = 1; }, false},
      {"schema 4", [](Snapshot& s) { s.schema = 4; }, false},
      // 5. protocol
      {"protocol off by one character", [](Snapshot& s) { s.protocol.back() = '1'; }, false},
      {"protocol with a trailing space", [](Snapshot& s) { s.protocol += ' '; }, false},
      // 6. own handle
      {"invalid own handle", [](Snapshot& s) { s.handle = "alice#"; }, false},
      // 7. a group needs a peer
      {"group without a current peer", [](Snapshot& s) { s.current.peer.clear(); }, false},
      // 8. top-level limits
      {"history of 500", [&](Snapshot& s) { s.current.history = many(500, entry); }, true},
      {"history of 501", [&](Snapshot& s) { s.current.history = many(501, entry); }, false},
      {"outbox of 501", [&](Snapshot& s) { s.current.outbox = many(501, frame); }, false},
      {"seen of 1000", [&](Snapshot& s) { s.current.seen = many(1000, seen); }, true},
      {"seen of 1001", [&](Snapshot& s) { s.current.seen = many(1001, seen); }, false},
      {"deleted ids 1001", [](Snapshot& s) { s.current.deleted_sent = many<std::string>(1001, "d"); },
       false},
      // 9. recovery seed
      {"no recovery seed", [](Snapshot& s) { s.recovery_seed.clear(); }, true},
      {"seed of digits and a-f",
       [](Snapshot& s) {
         // 16 characters plus 48 make the required 64, and the digits and the letters a to f each
         // occur at least once.
         s.recovery_seed = SecretString("0123456789abcdef").append(SecretString(48, '9'));
       },
       true},
      {"seed with one upper-case letter", [&](Snapshot& s) { s.recovery_seed[10] = 'A'; }, false},
      {"seed of 63", [](Snapshot& s) { s.recovery_seed = SecretString(63, 'a'); }, false},
      {"seed of 65", [](Snapshot& s) { s.recovery_seed = SecretString(65, 'a'); }, false},
      {"seed with a non-hex letter", [](Snapshot& s) { s.recovery_seed[0] = 'g'; }, false},
      // 10. pending re-add
      {"re-add with a group", [](Snapshot& s) { s.current.readd = true; }, false},
      {"re-add without a group",
       [](Snapshot& s) {
         unpair_current(s);
         s.current.readd = true;
       },
       true},
      {"re-add without a peer",
       [](Snapshot& s) {
         // Differs from the row before just in the missing peer, so the refusal shows that a
         // pending re-add needs somebody to re-add.
         unpair_current(s);
         s.current.peer.clear();
         s.current.readd = true;
       },
       false},
  };
  for (const Case& c : cases) {
    // A new sample for each row keeps changes from piling up, so the rows can be reordered or
    // extended freely.
    Snapshot s = sample_snapshot();
    c.mutate(s);
    const Result<void> status = validate_snapshot(s);
    EXPECT_EQ(status.has_value(), c.valid) << c.name;
    // The rules share one error kind, so it does not tell which of them refused the snapshot; the
    // row's name in the message is the guide when a row fails.
    if (!status) {
      EXPECT_EQ(status.error(), error(ErrorKind::InvalidVault)) << c.name;
    }
  }
}

TEST(SnapshotValidation, UnpairedFieldsRuleIsSeparate) {
  Snapshot s = sample_snapshot();
  unpair_current(s);
  EXPECT_TRUE(validate_unpaired_fields(s).has_value());

  // Each function breaks one condition for a current conversation without a group: a key package
  // present, no peer key, not verified. For parked conversations validate_snapshot applies the
  // same conditions itself, as the table above shows, so the split concerns the current one alone.
  const std::function<void(Snapshot&)> broken[] = {
      [](Snapshot& x) { x.current.key_package.clear(); },
      [](Snapshot& x) { x.current.public_key = bytes_of({1}); },
      [](Snapshot& x) { x.current.verified = true; },
  };
  for (const auto& mutate : broken) {
    Snapshot unpaired = s;
    mutate(unpaired);
    // validate_snapshot leaves this rule to the opener...
    EXPECT_TRUE(validate_snapshot(unpaired).has_value());
    // ...which applies it separately.
    const Result<void> status = validate_unpaired_fields(unpaired);
    // Stops here on an unexpected success, because a result that holds no error must not be asked
    // for one.
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), error(ErrorKind::InvalidVault));
  }

  // With a group, the fields are the pairing's and the rule does not apply.
  Snapshot paired = sample_snapshot();
  // The same change is refused above for the unpaired snapshot. Here the sample's group is still
  // set, and that alone makes the difference.
  paired.current.key_package.clear();
  EXPECT_TRUE(validate_unpaired_fields(paired).has_value());
}

}  // namespace
}  // namespace tovir
