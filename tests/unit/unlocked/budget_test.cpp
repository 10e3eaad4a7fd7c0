// The worst case of the budget of the worker's own records: 32 conversations, each driven to every
// bound of what the worker keeps for itself, with handles of the longest form and peers whose
// Welcomes and key packages are as large as the door lets in; then the user's clean-up (every
// history deleted, every receipt handed over). What is left must be within the stated budget,
// conversation by conversation and all together.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "conversations/selection.hpp"
#include "mls/peer_bounds.hpp"
#include "pairing/invitation.hpp"
#include "support/crafted_peer.hpp"
#include "transport/history.hpp"
#include "transport/messaging.hpp"
#include "transport/receiving.hpp"
#include "unit/two_clients.hpp"
#include "unlocked/budget.hpp"
#include "unlocked/snapshot_json.hpp"

namespace tovir::testing {
namespace {

// Handles of the longest form: a name of 20 bytes and a tag of 6 digits.
std::string longest_handle(int i) {
  std::string name = "peer_" + std::to_string(i);
  name.resize(20, '_');
  return name + "#" + std::to_string(900000 + i);
}

// An extension of `type` whose list encodes to exactly `size` bytes.
mls::Extension filling(std::size_t size, mls::ExtensionType type) {
  return filler_extension(size - 6, type);  // two bytes of type, two of length, two of list
}

// A peer at every bound the door lets in.
PeerShape largest_peer() {
  PeerShape s;
  s.group_id_length = mls::kMaxGroupIdLength;
  s.group_extensions = {filling(mls::kMaxGroupExtensionsLength, mls::kExtensionExternalSenders)};
  s.tree_leaves = pairing::kMaxJoinedTreeLeaves;
  s.leaf_extensions = {filling(mls::kMaxLeafExtensionsLength, 0x0a0a)};
  // The capabilities at their bound, the leaf's extension type among them.
  s.capabilities = capabilities_of_encoded_size(mls::kMaxCapabilitiesLength - 2);
  s.capabilities->extensions.push_back(0x0a0a);
  EXPECT_EQ(*mls::tls::encoded_size(*s.capabilities), mls::kMaxCapabilitiesLength);
  return s;
}

bool holds(BytesView key, BytesView id) {
  return std::search(key.begin(), key.end(), id.begin(), id.end()) != key.end();
}

std::size_t json_size(const Snapshot& s) { return write_snapshot(s)->size(); }

TEST(Budget, ThirtyTwoConversationsAtEveryBoundAreWithinTheShareAfterTheCleanUp) {
  TempDir dir(/*in_memory=*/true);
  auto created = create_vault(
      std::string(20, 'a') + "#999999", dir.str(), kUnitPassphrase);
  ASSERT_TRUE(created) << created.error().to_text();
  Client& alice = **created;
  const auto now = now_seconds();
  const auto ok = [](const auto& result) {
    EXPECT_TRUE(result) << result.error().to_text();
    return bool(result);
  };

  for (int i = 0; i < static_cast<int>(kMaxPeers); ++i) {
    const std::string handle = longest_handle(i);
    CraftedPeer peer(handle, largest_peer(), now);
    ASSERT_TRUE(ok(conversations::select_conversation(alice, handle, true)));
    if (i % 2 == 0) {  // the peer invites: its group, tree and leaf at their bounds
      const Bytes welcome = peer.invite(*pairing::key_package(read_only(alice)));
      ASSERT_TRUE(ok(pairing::join(alice, welcome, handle, peer.fingerprint())));
    } else {  // alice invites: her group holds the peer's largest leaf, and she keeps the Welcome
      auto welcome = pairing::invite(alice, peer.key_package(), handle, peer.fingerprint());
      ASSERT_TRUE(ok(welcome));
      peer.join(*welcome);
    }
    // More texts than the records keep, then five frames that never arrive before one that
    // does: the group keeps the keys of those five. The receipts waiting in the outbox (the
    // user's part) are taken out now and then in one write, as handing them over one by one
    // would, so that the vault keeps room.
    for (std::size_t n = 0; n <= kMaxSeenRecords; ++n) {
      ASSERT_TRUE(ok(transport::receive_event(alice, peer.text("text " + std::to_string(n)))));
      if (n % 40 != 39) continue;
      auto tx = Transaction::begin(alice);
      ASSERT_TRUE(tx);
      tx->current().outbox.clear();
      ASSERT_TRUE(ok(tx->commit()));
    }
    for (int lost = 0; lost < 5; ++lost) (void)peer.text("never handed over");
    ASSERT_TRUE(ok(transport::receive_event(alice, peer.text("after the lost ones"))));
    ASSERT_TRUE(ok(transport::send(alice, "and an own text")));
  }
  {
    // The first conversation as an older version left it: a thousand records with their
    // receipts, and a thousand ids of deleted own texts.
    ASSERT_TRUE(ok(conversations::select_conversation(alice, longest_handle(0), false)));
    auto tx = Transaction::begin(alice);
    ASSERT_TRUE(tx);
    Conversation& c = tx->current();
    const Bytes receipt = c.outbox.front().frame;
    for (int n = 0; c.seen.size() < kMaxSeenEntries; ++n) {
      c.seen.insert(c.seen.begin(), SeenEnvelope{std::to_string(n), receipt});
    }
    c.deleted_sent.assign(kMaxDeletedSentIds, std::string(64, 'd'));
    ASSERT_TRUE(ok(tx->commit()));
  }

  // The user's clean-up.
  for (int i = 0; i < static_cast<int>(kMaxPeers); ++i) {
    ASSERT_TRUE(ok(conversations::select_conversation(alice, longest_handle(i), false)));
    ASSERT_TRUE(ok(transport::delete_local_history(alice)));
    const std::vector<OutboxEntry> receipts = alice.current().outbox;
    for (const OutboxEntry& r : receipts) ASSERT_TRUE(ok(transport::receipt_handed(alice, r.id)));
  }

  // Every conversation parked, as selecting another would leave it; the top level then holds only
  // the identity's records.
  Snapshot all = alice.snapshot();
  all.conversations.push_back(all.current);
  all.current = Conversation{};
  const std::size_t total = json_size(all);
  std::size_t largest = 0;
  for (std::size_t i = 0; i < all.conversations.size(); ++i) {
    Snapshot without = all;
    const Bytes group_id = without.conversations[i].group_id;
    ASSERT_FALSE(group_id.empty());
    without.conversations.erase(without.conversations.begin() + static_cast<std::ptrdiff_t>(i));
    std::erase_if(without.storage,
                  [&](const mls::StorageEntry& e) { return holds(e.key, group_id); });
    const std::size_t own = total - json_size(without);
    EXPECT_LE(own, kConversationBudget) << all.conversations[i].peer;
    largest = std::max(largest, own);
  }
  EXPECT_LE(total, kWorkerShare);
  RecordProperty("largest_conversation_bytes", std::to_string(largest));
  RecordProperty("vault_bytes", std::to_string(total));

  // And the vault as written says the same.
  EXPECT_LE(alice.committed_size(), kWorkerShare);
}

}  // namespace
}  // namespace tovir::testing
