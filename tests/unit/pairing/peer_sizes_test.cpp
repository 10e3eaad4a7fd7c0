// Sizes a peer of another implementation chooses, at the worker's door: a Welcome (join) or a key
// package (inspect, and invite, which validates the same way) whose stored fields exceed their
// bounds is refused with RejectedEnvelope, before any check of identities, and leaves nothing
// behind; fields at their bounds, and another implementation's defaults with GREASE everywhere,
// pair as usual and exchange texts.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mls/peer_bounds.hpp"
#include "pairing/invitation.hpp"
#include "support/crafted_peer.hpp"
#include "transport/messaging.hpp"
#include "transport/receiving.hpp"
#include "unit/two_clients.hpp"

namespace tovir::testing {
namespace {

struct Row {
  const char* what;
  std::function<void(PeerShape&)> shape;
  std::optional<ErrorKind> refused;  // nullopt: accepted
};

// The peer's leaf, wherever it comes from (its key package, or the tree of its Welcome).
const Row kLeafRows[] = {
    {"a plain peer", [](PeerShape&) {}, std::nullopt},
    {"another implementation's defaults", [](PeerShape& s) { s = ordinary_implementation(); },
     std::nullopt},
    {"capabilities at their bound",
     [](PeerShape& s) {
       s.capabilities = capabilities_of_encoded_size(mls::kMaxCapabilitiesLength);
     },
     std::nullopt},
    {"capabilities a byte beyond it",
     [](PeerShape& s) {
       s.capabilities = capabilities_of_encoded_size(mls::kMaxCapabilitiesLength + 1);
     },
     ErrorKind::RejectedEnvelope},
    {"GREASE values a hundred times in every list",
     [](PeerShape& s) { s.extra_capabilities = 100; }, ErrorKind::RejectedEnvelope},
    {"leaf extensions near their bound",
     [](PeerShape& s) { s.leaf_extensions = {filler_extension(240)}; }, std::nullopt},
    {"leaf extensions beyond it",
     [](PeerShape& s) { s.leaf_extensions = {filler_extension(300)}; },
     ErrorKind::RejectedEnvelope},
    // An identity that is not the peer's handle is IdentityMismatch, but one too long to keep is
    // refused before identities are looked at.
    {"another identity", [](PeerShape& s) { s.identity = Bytes(20, 'z'); },
     ErrorKind::IdentityMismatch},
    {"an identity too long to keep", [](PeerShape& s) { s.identity = Bytes(300, 'z'); },
     ErrorKind::RejectedEnvelope},
};

// The group of a Welcome.
const Row kGroupRows[] = {
    {"a 16-byte group id", [](PeerShape& s) { s.group_id_length = 16; }, std::nullopt},
    {"a group id at its bound", [](PeerShape& s) { s.group_id_length = mls::kMaxGroupIdLength; },
     std::nullopt},
    {"a group id beyond it",
     [](PeerShape& s) { s.group_id_length = mls::kMaxGroupIdLength + 1; },
     ErrorKind::RejectedEnvelope},
    {"a group id of 12,000 bytes", [](PeerShape& s) { s.group_id_length = 12000; },
     ErrorKind::RejectedEnvelope},
    {"group extensions near their bound",
     [](PeerShape& s) {
       s.group_extensions = {filler_extension(500, mls::kExtensionExternalSenders)};
     },
     std::nullopt},
    {"group extensions beyond it",
     [](PeerShape& s) {
       s.group_extensions = {filler_extension(520, mls::kExtensionExternalSenders)};
     },
     ErrorKind::RejectedEnvelope},
    {"a tree with blank leaves, at its bound",
     [](PeerShape& s) { s.tree_leaves = pairing::kMaxJoinedTreeLeaves; }, std::nullopt},
    {"a wider tree",
     [](PeerShape& s) { s.tree_leaves = 2 * pairing::kMaxJoinedTreeLeaves; },
     ErrorKind::RejectedEnvelope},
};

class PeerSizes : public ::testing::Test {
 protected:
  void SetUp() override { fresh_alice(); }
  // A new identity, unpaired, in a directory of its own.
  void fresh_alice() {
    alice_.reset();
    dir_ = std::make_unique<TempDir>();
    auto created = create_vault("alice", dir_->str(), kUnitPassphrase);
    ASSERT_TRUE(created) << created.error().to_text();
    alice_ = std::move(*created);
  }
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Client> alice_;
};

TEST_F(PeerSizes, AWelcomeBeyondTheBoundsIsRefusedAndLeavesNothing) {
  std::vector<const Row*> rows;
  for (const Row& r : kLeafRows) rows.push_back(&r);
  for (const Row& r : kGroupRows) rows.push_back(&r);
  for (const Row* r : rows) {
    PeerShape shape;
    r->shape(shape);
    CraftedPeer peer("mallory", shape, now_seconds());
    const Bytes welcome = peer.invite(*pairing::key_package(read_only(*alice_)));
    const auto storage = alice_->provider().storage().read().entries();
    const auto joined = pairing::join(*alice_, welcome, "mallory", peer.fingerprint());
    if (!r->refused) {
      ASSERT_TRUE(joined) << r->what << ": " << joined.error().to_text();
      // The group works: a text arrives and its receipt is accepted by the peer.
      auto event = transport::receive_event(*alice_, peer.text("hello"));
      ASSERT_TRUE(event) << r->what << ": " << event.error().to_text();
      EXPECT_TRUE(peer.read(std::get<transport::MessageEvent>(*event).receipt)) << r->what;
      fresh_alice();
      continue;
    }
    ASSERT_FALSE(joined) << r->what;
    EXPECT_EQ(joined.error(), error(*r->refused)) << r->what;
    EXPECT_FALSE(alice_->paired()) << r->what;
    EXPECT_EQ(alice_->provider().storage().read().entries(), storage) << r->what;
  }
}

TEST_F(PeerSizes, AKeyPackageBeyondTheBoundsIsRefusedBeforeItsIdentityAndOneWithinPairs) {
  for (const Row& r : kLeafRows) {
    PeerShape shape;
    r.shape(shape);
    CraftedPeer peer("mallory", shape, now_seconds());
    const Bytes key_package = peer.key_package();
    const auto inspected = pairing::inspect_key_package(read_only(*alice_), key_package, "mallory");
    if (r.refused) {
      ASSERT_FALSE(inspected) << r.what;
      EXPECT_EQ(inspected.error(), error(*r.refused)) << r.what;
      continue;
    }
    ASSERT_TRUE(inspected) << r.what << ": " << inspected.error().to_text();
    EXPECT_EQ(*inspected, peer.fingerprint()) << r.what;
    // Invited, the peer joins, and texts go both ways with their receipts.
    const auto welcome = pairing::invite(*alice_, key_package, "mallory", *inspected);
    ASSERT_TRUE(welcome) << r.what << ": " << welcome.error().to_text();
    peer.join(*welcome);
    const auto sent = transport::send(*alice_, "hello");
    ASSERT_TRUE(sent) << r.what;
    EXPECT_TRUE(peer.read(*sent)) << r.what;
    auto event = transport::receive_event(*alice_, peer.text("hello back"));
    ASSERT_TRUE(event) << r.what << ": " << event.error().to_text();
    EXPECT_EQ(std::get<transport::MessageEvent>(*event).text, "hello back") << r.what;
    EXPECT_TRUE(peer.read(std::get<transport::MessageEvent>(*event).receipt)) << r.what;
    fresh_alice();
  }
}

// A key package's own extensions are read and dropped: neither the group nor the saved Welcome
// holds them, so only the size of the key package bounds them.
TEST_F(PeerSizes, AKeyPackagesOwnExtensionsAreNotKept) {
  PeerShape shape;
  shape.key_package_extensions = {filler_extension(12000)};
  CraftedPeer peer("mallory", shape, now_seconds());
  const Bytes key_package = peer.key_package();
  const auto welcome = pairing::invite(*alice_, key_package, "mallory", peer.fingerprint());
  ASSERT_TRUE(welcome) << welcome.error().to_text();
  std::size_t kept = alice_->current().welcome.size();
  for (const auto& e : alice_->provider().storage().read().entries()) kept += e.value.size();
  EXPECT_LT(kept, 12000u);
}

}  // namespace
}  // namespace tovir::testing
