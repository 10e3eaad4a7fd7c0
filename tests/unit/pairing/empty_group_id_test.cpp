// A Welcome into a group whose id is empty is valid MLS, but the vault reads an empty group id as
// "unpaired": joining must refuse it and leave the vault exactly as it was.

#include <gtest/gtest.h>

#include "mls/key_package.hpp"
#include "unit/mls/group_fixture.hpp"
#include "unit/mls/welcome_forge.hpp"
#include "unit/two_clients.hpp"
#include "vault/vault_file.hpp"

namespace tovir::testing {
namespace {

// An inviter "bob" at the MLS layer whose Add of `key_package` is pending, so that Welcomes can
// be forged from its state.
struct Inviter {
  explicit Inviter(BytesView key_package) {
    auto created = mls::Group::create(bob.provider, bob.signer, bob.id(), now_seconds());
    EXPECT_TRUE(created);
    if (!created) return;
    auto message = mls::decode_message(key_package);
    EXPECT_TRUE(message);
    if (!message) return;
    recipient = std::get<mls::KeyPackage>(message->message);
    auto validated = mls::validate_key_package(recipient, now_seconds());
    EXPECT_TRUE(validated);
    if (!validated) return;
    EXPECT_TRUE(created->add_member(bob.provider, bob.signer, *validated));
    auto state = mls::testing::welcome_base(bob.provider, created->group_id());
    EXPECT_TRUE(state);
    if (state) base = std::move(*state);
  }

  Bytes welcome(const mls::testing::WelcomeChanges& changes) const {
    auto forged = mls::testing::forge_welcome(base, bob.signer, recipient, changes);
    EXPECT_TRUE(forged);
    if (!forged) return {};
    auto bytes = mls::testing::welcome_message(*forged);
    EXPECT_TRUE(bytes);
    return bytes.value_or(Bytes{});
  }

  mls::testing::Party bob{"bob"};
  mls::KeyPackage recipient;
  mls::testing::WelcomeBase base;
};

Bytes vault_bytes(const TempDir& dir) {
  auto image = vault::read_vault_file((dir.path() / vault::kVaultFileName).string());
  EXPECT_TRUE(image);
  return image ? *image : Bytes{};
}

TEST(EmptyGroupId, JoinIsRefusedAndTheVaultIsUnchanged) {
  TempDir dir;
  auto alice = *create_vault("alice", dir.str(), kUnitPassphrase);
  const Inviter inviter(*pairing::key_package(read_only(*alice)));
  const std::string bob_fingerprint = fingerprint(inviter.bob.signer.public_key());

  // Everything an inviter whose group has an empty id would derive, signed and confirmed.
  const Bytes empty_id =
      inviter.welcome({.context = [](mls::GroupContext& c) { c.group_id.clear(); }});
  const Bytes file = vault_bytes(dir);
  const auto storage = alice->provider().storage().read().entries();
  const Snapshot snapshot = alice->snapshot();

  auto refused = pairing::join(*alice, empty_id, "bob", bob_fingerprint);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), error(ErrorKind::RejectedEnvelope));
  EXPECT_FALSE(alice->paired());
  EXPECT_EQ(alice->provider().storage().read().entries(), storage);
  EXPECT_EQ(alice->snapshot(), snapshot);
  EXPECT_EQ(vault_bytes(dir), file);

  // The vault still opens, and the same inviter's genuine Welcome joins it.
  alice.reset();
  auto reopened = open_vault(dir.str(), kUnitPassphrase);
  ASSERT_TRUE(reopened) << reopened.error().to_text();
  auto joined = pairing::join(**reopened, inviter.welcome({}), "bob", bob_fingerprint);
  ASSERT_TRUE(joined) << joined.error().to_text();
  EXPECT_TRUE((*reopened)->paired());
  EXPECT_FALSE((*reopened)->current().group_id.empty());
}

}  // namespace
}  // namespace tovir::testing
