// The private keys of a key package live exactly as long as the package is on offer: it is the
// key package of a conversation without a group and it has not expired. Checked through the
// operations that offer, replace and use key packages, in the live storage and in the vault.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "mls/group_state.hpp"
#include "mls/key_package.hpp"
#include "pairing/epochs.hpp"
#include "platform/clock.hpp"
#include "conversations/selection.hpp"
#include "unit/two_clients.hpp"
#include "unlocked/snapshot_json.hpp"
#include "unlocked/unlock.hpp"

namespace tovir::testing {
namespace {

// The keys in ascending order. (Compared through spans: GCC 12 reports a false overread in
// std::sort's inlined comparison of byte vectors.)
std::vector<Bytes> sorted(std::vector<Bytes> keys) {
  std::sort(keys.begin(), keys.end(), [](const Bytes& a, const Bytes& b) {
    const BytesView x(a);
    const BytesView y(b);
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
  });
  return keys;
}

std::vector<Bytes> records_in(const std::vector<mls::StorageEntry>& entries) {
  std::vector<Bytes> keys;
  for (const auto& e : entries) {
    if (mls::is_key_package_storage_key(e.key)) keys.push_back(e.key);
  }
  return sorted(std::move(keys));
}

// The key-package records of the live storage; the vault's copy (the snapshot's storage, as
// the last checkpoint wrote it) must hold the same ones.
std::vector<Bytes> records(const Client& client) {
  auto live = records_in(client.provider().storage().read().entries());
  EXPECT_EQ(live, records_in(client.snapshot().storage)) << "not checkpointed";
  return live;
}

// The storage key of the record a key package message's private keys are stored under.
Bytes record_of(BytesView message) {
  auto kp = mls::decode_key_package_message(message);
  EXPECT_TRUE(kp);
  if (!kp) return {};
  auto ref = mls::key_package_ref(*kp);
  EXPECT_TRUE(ref);
  return ref ? mls::key_package_storage_key(*ref) : Bytes{};
}

const Conversation* parked(const Client& client, std::string_view peer) {
  for (const Conversation& c : client.snapshot().conversations) {
    if (c.peer == peer) return &c;
  }
  return nullptr;
}

std::unique_ptr<Client> identity(const std::string& handle, const TempDir& dir) {
  auto client = create_vault(handle, dir.str(), kUnitPassphrase);
  EXPECT_TRUE(client) << client.error().to_text();
  return client ? std::move(*client) : nullptr;
}

class PairedKeyPackages : public TwoClients {};

TEST_F(PairedKeyPackages, InviterAndJoinerKeepNoneAndAReaddOffersOne) {
  // SetUp paired them: bob invited with his first key package, alice joined with hers.
  EXPECT_TRUE(records(*alice_).empty());
  EXPECT_TRUE(records(*bob_).empty());

  ASSERT_TRUE(pairing::prepare_readd(*alice_, 1));
  EXPECT_EQ(records(*alice_), std::vector<Bytes>{record_of(alice_->current().key_package)});
  // Asking again while the re-add is on offer keeps the same package.
  const Bytes offered = alice_->current().key_package;
  ASSERT_TRUE(pairing::prepare_readd(*alice_, 2));
  EXPECT_EQ(alice_->current().key_package, offered);
  EXPECT_EQ(records(*alice_), std::vector<Bytes>{record_of(offered)});
}

TEST(OfferedKeyPackages, TheFirstKeyPackageIsGoneOnceAPeerIsSelected) {
  TempDir dir;
  auto carol = identity("carol", dir);
  const Bytes first = *pairing::key_package(read_only(*carol));
  EXPECT_EQ(records(*carol), std::vector<Bytes>{record_of(first)});

  // Dave invites with carol's first package, but carol has started a conversation with him,
  // which offers a package of its own.
  TempDir dave_dir;
  auto dave = identity("dave", dave_dir);
  const Bytes welcome =
      *pairing::invite(*dave, first, "carol", fingerprint(carol->snapshot().own_public));
  ASSERT_TRUE(conversations::select_conversation(*carol, "dave", true));
  const Bytes second = carol->current().key_package;
  ASSERT_NE(second, first);
  EXPECT_EQ(records(*carol), std::vector<Bytes>{record_of(second)});

  auto joined = pairing::join(*carol, welcome, "dave", fingerprint(dave->snapshot().own_public));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), error(ErrorKind::RejectedEnvelope));
  EXPECT_EQ(records(*carol), std::vector<Bytes>{record_of(second)});
}

TEST(OfferedKeyPackages, AReaddReplacesTheOfferedPackage) {
  TempDir dir;
  auto carol = identity("carol", dir);
  ASSERT_TRUE(conversations::select_conversation(*carol, "dave", true));
  const Bytes old = carol->current().key_package;
  ASSERT_TRUE(pairing::prepare_readd(*carol, 1));
  const Bytes replacement = carol->current().key_package;
  ASSERT_NE(replacement, old);
  EXPECT_EQ(records(*carol), std::vector<Bytes>{record_of(replacement)});

  // A Welcome for the replaced package finds nothing to open.
  TempDir dave_dir;
  auto dave = identity("dave", dave_dir);
  const Bytes welcome =
      *pairing::invite(*dave, old, "carol", fingerprint(carol->snapshot().own_public));
  auto joined = pairing::join(*carol, welcome, "dave", fingerprint(dave->snapshot().own_public));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), error(ErrorKind::RejectedEnvelope));
}

TEST(OfferedKeyPackages, OneRecordPerConversationWithoutAGroup) {
  TempDir dir;
  auto alice = identity("alice", dir);
  for (const char* peer : {"bob", "carol", "dave"}) {
    ASSERT_TRUE(conversations::select_conversation(*alice, peer, true));
  }
  const auto offered_to = [&](std::string_view peer) {
    const Conversation* c =
        alice->current().peer == peer ? &alice->current() : parked(*alice, peer);
    EXPECT_NE(c, nullptr) << peer;
    return c != nullptr ? c->key_package : Bytes{};
  };
  const Bytes for_bob = offered_to("bob");
  const Bytes for_carol = offered_to("carol");
  const Bytes for_dave = offered_to("dave");
  EXPECT_EQ(records(*alice),
            sorted({record_of(for_bob), record_of(for_carol), record_of(for_dave)}));

  // Pairing by inviting leaves the conversation's own package unused: it is dropped all the same.
  TempDir carol_dir;
  auto carol = identity("carol", carol_dir);
  ASSERT_TRUE(conversations::select_conversation(*alice, "carol", false));
  ASSERT_TRUE(pairing::invite(*alice, *pairing::key_package(read_only(*carol)), "carol",
                              fingerprint(carol->snapshot().own_public)));
  EXPECT_EQ(records(*alice), sorted({record_of(for_bob), record_of(for_dave)}));

  // Pairing by joining uses the package up.
  TempDir dave_dir;
  auto dave = identity("dave", dave_dir);
  const Bytes welcome =
      *pairing::invite(*dave, for_dave, "alice", fingerprint(alice->snapshot().own_public));
  ASSERT_TRUE(conversations::select_conversation(*alice, "dave", false));
  ASSERT_TRUE(pairing::join(*alice, welcome, "dave", fingerprint(dave->snapshot().own_public)));
  EXPECT_EQ(records(*alice), std::vector<Bytes>{record_of(for_bob)});

  // Switching between the conversations keeps what is on offer.
  ASSERT_TRUE(conversations::select_conversation(*alice, "bob", false));
  ASSERT_TRUE(conversations::select_conversation(*alice, "carol", false));
  EXPECT_EQ(records(*alice), std::vector<Bytes>{record_of(for_bob)});
}

// Each conversation joins only with the key package it offers: a Welcome made for the package of
// another conversation is refused and leaves both conversations as they were, so that the other
// one can still be paired with its own peer's Welcome.
TEST(OfferedKeyPackages, AWelcomeForAnotherConversationsPackageIsRefused) {
  TempDir dir;
  auto alice = identity("alice", dir);
  ASSERT_TRUE(conversations::select_conversation(*alice, "carol", true));
  const Bytes for_carol = alice->current().key_package;
  ASSERT_TRUE(conversations::select_conversation(*alice, "dave", true));
  const Bytes for_dave = alice->current().key_package;
  const std::string alice_fp = fingerprint(alice->snapshot().own_public);

  // dave has got hold of the package alice offers carol and invites her with it.
  TempDir dave_dir;
  auto dave = identity("dave", dave_dir);
  const Bytes stolen = *pairing::invite(*dave, for_carol, "alice", alice_fp);
  const std::string dave_fp = fingerprint(dave->snapshot().own_public);
  const auto before = write_snapshot(alice->snapshot());
  ASSERT_TRUE(before);
  const auto stored = alice->provider().storage().read().entries();
  auto joined = pairing::join(*alice, stolen, "dave", dave_fp);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), error(ErrorKind::RejectedEnvelope));
  EXPECT_EQ(*write_snapshot(alice->snapshot()), *before);
  EXPECT_EQ(alice->provider().storage().read().entries(), stored);
  EXPECT_EQ(records(*alice), sorted({record_of(for_carol), record_of(for_dave)}));

  // carol's Welcome for her conversation's package pairs it ...
  TempDir carol_dir;
  auto carol = identity("carol", carol_dir);
  const Bytes welcome = *pairing::invite(*carol, for_carol, "alice", alice_fp);
  ASSERT_TRUE(conversations::select_conversation(*alice, "carol", false));
  auto paired = pairing::join(*alice, welcome, "carol", fingerprint(carol->snapshot().own_public));
  ASSERT_TRUE(paired) << paired.error().to_text();
  // ... and dave's conversation still pairs with a Welcome for its own package.
  ASSERT_TRUE(pairing::prepare_readd(*dave, 1));
  const Bytes again = *pairing::invite(*dave, for_dave, "alice", alice_fp);
  ASSERT_TRUE(conversations::select_conversation(*alice, "dave", false));
  paired = pairing::join(*alice, again, "dave", dave_fp);
  ASSERT_TRUE(paired) << paired.error().to_text();
  EXPECT_TRUE(records(*alice).empty());
}

// A wall clock the test sets.
class SetClock : public platform::ClockSource {
 public:
  SetClock() { platform::set_clock_source(this); }
  ~SetClock() override { platform::set_clock_source(nullptr); }
  SetClock(const SetClock&) = delete;
  SetClock& operator=(const SetClock&) = delete;
  std::int64_t monotonic_ms() noexcept override { return 0; }
  std::uint64_t unix_seconds() noexcept override { return now; }
  std::uint64_t now = 1798761600;  // 2027-01-01
};

TEST(ExpiredKeyPackages, ArePurgedAtTheNextCheckpointAndWhenTheVaultOpens) {
  SetClock clock;
  const std::uint64_t created = clock.now;
  const std::uint64_t last_day = created + mls::kKeyPackageLifetimeAfter;
  TempDir dir;
  auto alice = *create_vault("alice", dir.str(), kUnitPassphrase);
  const Bytes record = record_of(*pairing::key_package(read_only(*alice)));

  const auto checkpoint = [&] {
    auto tx = Transaction::begin(*alice);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->commit());
  };
  // On its last second the package is still on offer; one second later it is gone.
  clock.now = last_day;
  checkpoint();
  EXPECT_EQ(records(*alice), std::vector<Bytes>{record});
  clock.now = last_day + 1;
  checkpoint();
  EXPECT_TRUE(records(*alice).empty());

  // Opening drops it as well (in memory; the vault still holds it until the next checkpoint).
  TempDir other;
  clock.now = created;
  auto bob = *create_vault("bob", other.str(), kUnitPassphrase);
  const Bytes bob_record = record_of(*pairing::key_package(read_only(*bob)));
  bob.reset();
  clock.now = last_day + 1;
  auto reopened = open_vault(other.str(), kUnitPassphrase);
  ASSERT_TRUE(reopened) << reopened.error().to_text();
  EXPECT_TRUE(records_in((*reopened)->provider().storage().read().entries()).empty());
  EXPECT_EQ(records_in((*reopened)->snapshot().storage), std::vector<Bytes>{bob_record});
}

// A re-add asked again keeps its key package while it is on offer, but replaces one that has
// expired: a peer refuses an expired package, so without a new one the conversation could never
// be paired again.
TEST(ExpiredKeyPackages, AReaddAskedAgainReplacesAnExpiredPackage) {
  SetClock clock;
  const std::uint64_t created = clock.now;
  TempDir alice_dir;
  TempDir bob_dir;
  auto alice = *create_vault("alice", alice_dir.str(), kUnitPassphrase);
  auto bob = *create_vault("bob", bob_dir.str(), kUnitPassphrase);
  auto welcome = pairing::invite(*bob, *pairing::key_package(read_only(*alice)), "alice",
                                 fingerprint(alice->snapshot().own_public));
  ASSERT_TRUE(welcome);
  ASSERT_TRUE(pairing::join(*alice, *welcome, "bob", fingerprint(bob->snapshot().own_public)));
  ASSERT_TRUE(pairing::prepare_readd(*alice, 1));
  const Bytes offered = alice->current().key_package;

  clock.now = created + mls::kKeyPackageLifetimeAfter;  // its last second
  ASSERT_TRUE(pairing::prepare_readd(*alice, 1));
  EXPECT_EQ(alice->current().key_package, offered);
  EXPECT_TRUE(pairing::inspect_key_package(read_only(*bob), offered, "alice"));

  clock.now = created + mls::kKeyPackageLifetimeAfter + 1;
  EXPECT_EQ(pairing::inspect_key_package(read_only(*bob), offered, "alice").error().kind,
            ErrorKind::RejectedEnvelope);
  ASSERT_TRUE(pairing::prepare_readd(*alice, 1));
  const Bytes fresh = alice->current().key_package;
  EXPECT_NE(fresh, offered);
  EXPECT_TRUE(alice->current().readd);
  EXPECT_EQ(records(*alice), std::vector<Bytes>{record_of(fresh)});
  // The pair is made again with it.
  ASSERT_TRUE(pairing::prepare_readd(*bob, 1));
  auto again = pairing::invite(*bob, fresh, "alice", fingerprint(alice->snapshot().own_public));
  ASSERT_TRUE(again) << again.error().to_text();
  EXPECT_TRUE(pairing::join(*alice, *again, "bob", fingerprint(bob->snapshot().own_public)));
}

}  // namespace
}  // namespace tovir::testing
