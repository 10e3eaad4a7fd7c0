// Failed pairing steps undo every MLS change: the storage is again that of the last checkpoint.

#include <gtest/gtest.h>

#include "pairing/epochs.hpp"
#include "unit/two_clients.hpp"

namespace tovir::testing {
namespace {

// Reads the provider's storage as it stands now, to be compared with the copy in the client's
// snapshot; an MLS change that was neither checkpointed nor undone shows up as a difference
// between the two.
std::vector<mls::StorageEntry> live_storage(const Client& c) {
  return c.provider().storage().read().entries();
}

TEST(PairingRollBack, FailedJoinLeavesTheCheckpointedStorage) {
  TempDir a_dir, b_dir;
  auto alice = *create_vault("alice", a_dir.str(), kUnitPassphrase);
  auto bob = *create_vault("bob", b_dir.str(), kUnitPassphrase);
  const Bytes kp = *pairing::key_package(read_only(*alice));
  const Bytes welcome =
      *pairing::invite(*bob, kp, "alice", fingerprint(alice->snapshot().own_public));
  // Live and checkpointed storage must agree before the failing join, or the same comparison after
  // it would prove nothing about the undo.
  ASSERT_EQ(live_storage(*alice), alice->snapshot().storage);

  // The Welcome and the name are right; only the fingerprint is wrong, being Alice's own instead
  // of Bob's.
  auto wrong = pairing::join(*alice, welcome, "bob", fingerprint(alice->snapshot().own_public));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), error(ErrorKind::IdentityMismatch));
  EXPECT_EQ(live_storage(*alice), alice->snapshot().storage);
  EXPECT_FALSE(alice->paired());
  EXPECT_TRUE(alice->current().peer.empty());
  // The key package's private keys are back, so the same Welcome joins now.
  ASSERT_TRUE(pairing::join(*alice, welcome, "bob", fingerprint(bob->snapshot().own_public)));
  EXPECT_TRUE(alice->paired());
}

class Readd : public TwoClients {};

TEST_F(Readd, RetiringTheGroupDeletesItsStateAndArchivesTheHistory) {
  // Copied first, because retiring the group empties the id in the client's state and the lookup
  // below still needs it.
  const Bytes group_id = alice_->current().group_id;
  change(*alice_, [](Snapshot& s) { s.current.history.push_back({"x", true, "kept", false, false}); });
  ASSERT_TRUE(pairing::prepare_readd(*alice_, 1));
  auto loaded = mls::Group::load(alice_->provider(), group_id);
  // Two layers: the load itself must succeed, and the optional inside it must be empty, so a
  // storage error can't pass for a deleted group.
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(alice_->current().group_id.empty());
  EXPECT_TRUE(alice_->current().history.at(0).archived);
  EXPECT_EQ(live_storage(*alice_), alice_->snapshot().storage);  // checkpointed
}

}  // namespace
}  // namespace tovir::testing
