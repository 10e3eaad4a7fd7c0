// Two-member groups through the application-facing API: creation, Welcome and join, messages in
// both directions through serialized bytes, the ratchet window, tampering, persistence through
// dumps and refills, and the refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "mls/codec.hpp"
#include "mls/framing.hpp"
#include "mls/group_ops.hpp"
#include "mls/group_state.hpp"
#include "mls/key_package.hpp"
#include "mls/key_schedule.hpp"
#include "mls/leaf_node.hpp"
#include "mls/ratchet_tree.hpp"
#include "mls/transcript.hpp"
#include "mls/welcome.hpp"
#include "unit/mls/group_fixture.hpp"

namespace tovir::mls {
namespace {

using testing::dump;
using testing::kGroupTime;
using testing::Party;
using testing::receive;
using testing::refill;
using testing::TwoParties;

// Reads the record straight from storage, past the Group class, so a test can compare secrets and
// hashes that Group itself isn't asked for. The result is nested: the outer level tells a failed
// read, the inner one a missing record. Both fail the test and yield an empty GroupData, so the
// caller carries on without dereferencing nothing.
GroupData stored_group(const Provider& provider, BytesView group_id) {
  auto group = read_group(provider, group_id);
  EXPECT_TRUE(group.has_value() && group->has_value());
  return group && *group ? std::move(**group) : GroupData{};
}

// Only a failed load counts as a test failure here. A group that isn't stored comes back as
// nullopt, so callers must still assert has_value before using it.
std::optional<Group> loaded_group(const Provider& provider, BytesView group_id) {
  auto group = Group::load(provider, group_id);
  EXPECT_TRUE(group.has_value()) << error_name(group.error());
  return group ? std::move(*group) : std::nullopt;
}

// Gives each message its own text, such as "m3" for prefix "m" and index 3, so a frame matched
// with the wrong message shows up as a text mismatch.
std::string numbered(const char* prefix, std::size_t i) {
  return prefix + std::to_string(i);
}

// --- Creation, Welcome and join ------------------------------------------------------------------

TEST_F(TwoParties, BothSidesAgreeOnTheGroup) {
  // create starts at epoch 0 and merging the commit that adds bob moves alice to 1. Bob's Welcome
  // describes the epoch after that commit, so he starts at 1 and never sees 0.
  EXPECT_EQ(alice_group->epoch(), 1u);
  EXPECT_EQ(bob_group->epoch(), 1u);
  EXPECT_EQ(alice_group->group_id(), bob_group->group_id());
  EXPECT_EQ(alice_group->group_id().size(), kGroupIdLength);
  EXPECT_EQ(alice_group->cipher_suite(), kCipherSuite);
  // The creator takes leaf 0 and the first added member leaf 1. The message tests rely on these
  // numbers as the expected sender_leaf.
  EXPECT_EQ(alice_group->own_leaf(), 0u);
  EXPECT_EQ(bob_group->own_leaf(), 1u);

  for (const Group* group : {&*alice_group, &*bob_group}) {
    const auto members = group->members();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].leaf_index, 0u);
    EXPECT_EQ(*members[0].credential.basic_identity(), to_bytes(alice.id()));
    EXPECT_EQ(members[0].signature_key, to_bytes(alice.signer.public_key()));
    EXPECT_EQ(members[1].leaf_index, 1u);
    EXPECT_EQ(*members[1].credential.basic_identity(), to_bytes(bob.id()));
    EXPECT_EQ(members[1].signature_key, to_bytes(bob.signer.public_key()));
  }

  // Both derived the same epoch; the tree, context and transcript agree.
  const GroupData a = stored_group(alice.provider, alice_group->group_id());
  const GroupData b = stored_group(bob.provider, bob_group->group_id());
  EXPECT_EQ(a.epoch.context, b.epoch.context);
  EXPECT_EQ(a.epoch.tree, b.epoch.tree);
  EXPECT_EQ(a.epoch.interim_transcript_hash, b.epoch.interim_transcript_hash);
  // Both values come out of the epoch's key schedule, not out of anything sent in the clear, so
  // equality here shows that joining from the Welcome leads to the same secrets as merging the
  // commit.
  EXPECT_EQ(a.epoch.epoch_authenticator, b.epoch.epoch_authenticator);
  EXPECT_EQ(a.epoch.init_secret, b.epoch.init_secret);
  EXPECT_FALSE(a.pending_commit.has_value());

  // Bob's key package private keys were consumed; only his signature key and the group remain.
  const auto entries = dump(bob.provider);
  // The three entries are the signature key pair, the group record and the group's ratchets, which
  // are stored under a key of their own.
  EXPECT_EQ(entries.size(), 3u);
  for (const auto& e : entries) {
    // A storage key starts with a length-prefixed label, so reading one opaque field is enough to
    // tell what kind of entry it is.
    tls::Reader r(e.key);
    BytesView label;
    ASSERT_TRUE(r.opaque(label));
    EXPECT_NE(as_text(label), kKeyPackageLabel);
  }
}

// Adding a member takes two steps: add_member stages a commit and merge_pending_commit applies it.
// The test checks the state before, between and after these steps, both on the live object and on
// one rebuilt from storage.
TEST(Group, PendingCommitWaitsForMergeAndSurvivesReload) {
  Party alice("alice");
  Party bob("bob");
  auto group = Group::create(alice.provider, alice.signer, alice.id(), kGroupTime);
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->epoch(), 0u);
  EXPECT_EQ(group->members().size(), 1u);
  // Merging with nothing pending is an error, not a silent success.
  EXPECT_EQ(group->merge_pending_commit(alice.provider).error(), Error::InvalidState);

  const auto package = testing::validated(testing::key_package_of(bob));
  ASSERT_TRUE(package.has_value());
  {
    // A storage that failed part-way takes no commit; once refilled, the add goes through.
    const auto saved = dump(alice.provider);
    // The write guard is a temporary that ends with this statement, so it is no longer held when
    // add_member goes to the storage.
    alice.provider.storage().write().mark_broken();
    EXPECT_FALSE(group->add_member(alice.provider, alice.signer, *package).has_value());
    refill(alice.provider, saved);
  }
  // The same group object is used again after the failure. A second add on top of a staged one is
  // refused with InvalidState, as checked below, so success here also shows that the failed
  // attempt left no pending commit behind in memory.
  ASSERT_TRUE(group->add_member(alice.provider, alice.signer, *package).has_value());
  // Still epoch 0 until merged; nothing else may happen in between.
  EXPECT_EQ(group->epoch(), 0u);
  EXPECT_EQ(group->members().size(), 1u);
  EXPECT_EQ(group->create_application_message(alice.provider, alice.signer, as_bytes("x")).error(),
            Error::InvalidState);
  EXPECT_EQ(group->add_member(alice.provider, alice.signer, *package).error(), Error::InvalidState);

  // The pending commit is in the storage: a reloaded group merges it.
  Provider restored;
  // Only the storage entries move to the new provider. Whatever the reloaded group knows about the
  // staged add must therefore have been written by add_member itself.
  refill(restored, dump(alice.provider));
  auto reloaded = loaded_group(restored, group->group_id());
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->epoch(), 0u);
  ASSERT_TRUE(reloaded->merge_pending_commit(restored).has_value());
  EXPECT_EQ(reloaded->epoch(), 1u);
  EXPECT_EQ(reloaded->members().size(), 2u);
  // The merge consumes the pending commit, so a repeat finds nothing to apply and the epoch can't
  // advance twice.
  EXPECT_EQ(reloaded->merge_pending_commit(restored).error(), Error::InvalidState);

  // Merged state is written through as well.
  auto again = loaded_group(restored, group->group_id());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->epoch(), 1u);
}

// Rebuilds the signed and encrypted inputs field by field instead of calling the helpers that join
// and validation have for them. A mistake made alike by the writing and the reading side would
// pass a plain round trip, but not this test.
TEST(Group, KeyPackageAndWelcomeReadIndependently) {
  Party alice("alice");
  Party bob("bob");
  const Bytes kp_bytes = testing::key_package_of(bob);

  // The key package: our profile, and both signatures checked over hand-built inputs.
  const auto kp_message = tls::decode<MlsMessage>(kp_bytes);
  ASSERT_TRUE(kp_message.has_value());
  const KeyPackage kp = std::get<KeyPackage>(kp_message->message);
  EXPECT_EQ(kp.version, ProtocolVersion::Mls10);
  EXPECT_EQ(kp.cipher_suite, kCipherSuite);
  EXPECT_TRUE(kp.extensions.empty());
  const LeafNode& leaf = kp.leaf_node;
  EXPECT_EQ(*leaf.credential.basic_identity(), to_bytes(bob.id()));
  EXPECT_EQ(leaf.signature_key, to_bytes(bob.signer.public_key()));
  // The two keys have different jobs: the init key opens the Welcome and is used once, while the
  // leaf's encryption key stays in the ratchet tree. They must not be the same key.
  EXPECT_NE(leaf.encryption_key, kp.init_key);
  EXPECT_TRUE(leaf.extensions.empty());
  const Capabilities& caps = leaf.capabilities;
  EXPECT_EQ(caps.versions, std::vector<ProtocolVersion>{ProtocolVersion::Mls10});
  EXPECT_EQ(caps.cipher_suites,
            (std::vector<CipherSuite>{kCipherSuite, CipherSuite{2}, CipherSuite{3}}));
  EXPECT_TRUE(caps.extensions.empty());
  EXPECT_TRUE(caps.proposals.empty());
  EXPECT_EQ(caps.credentials, std::vector<CredentialType>{CredentialType::Basic});
  // The lifetime is built around the time handed to create_key_package: here it runs from
  // 1704063600 to 1711324800. ValidatesReceivedKeyPackages probes one second outside each end.
  EXPECT_EQ(std::get<KeyPackageSource>(leaf.source).lifetime,
            (Lifetime{kGroupTime - 3600, kGroupTime + 7257600}));
  Bytes leaf_tbs;
  {
    tls::Writer w(leaf_tbs);
    // Field order matters, since the signature is over these exact bytes. The signature itself is
    // left out, and a leaf from a key package carries no group id or leaf index in its signed
    // part, because it belongs to no group yet.
    w(leaf.encryption_key, leaf.signature_key, leaf.credential, leaf.capabilities, leaf.source,
      leaf.extensions);
  }
  EXPECT_TRUE(verify_with_label(leaf.signature_key, "LeafNodeTBS", leaf_tbs, leaf.signature));
  Bytes kp_tbs;
  {
    tls::Writer w(kp_tbs);
    // The leaf goes in complete with its own signature, so the package signature covers that too.
    // The leaf therefore has to be signed first.
    w(kp.version, kp.cipher_suite, kp.init_key, kp.leaf_node, kp.extensions);
  }
  EXPECT_TRUE(verify_with_label(leaf.signature_key, "KeyPackageTBS", kp_tbs, kp.signature));
  // The reference hashes the whole encoded package, signature included. It serves twice: as part
  // of the storage key for bob's private keys, and as the name by which the Welcome addresses him.
  const Bytes ref = *ref_hash("MLS 1.0 KeyPackage Reference", *tls::encode(kp));
  const auto stored = bob.provider.storage().read().get(key_package_storage_key(ref));
  ASSERT_TRUE(stored.has_value());
  const auto private_keys = decode_key_package_record(*stored);
  ASSERT_TRUE(private_keys.has_value());

  // The Welcome alice makes for it.
  auto group = Group::create(alice.provider, alice.signer, alice.id(), kGroupTime);
  ASSERT_TRUE(group.has_value());
  const auto package = testing::validated(kp_bytes);
  ASSERT_TRUE(package.has_value());
  const auto welcome_bytes = group->add_member(alice.provider, alice.signer, *package);
  ASSERT_TRUE(welcome_bytes.has_value());
  const auto welcome_message = tls::decode<MlsMessage>(*welcome_bytes);
  ASSERT_TRUE(welcome_message.has_value());
  const Welcome welcome = std::get<Welcome>(welcome_message->message);
  EXPECT_EQ(welcome.cipher_suite, kCipherSuite);
  ASSERT_EQ(welcome.secrets.size(), 1u);
  EXPECT_EQ(welcome.secrets[0].new_member, ref);

  // GroupSecrets: HPKE base mode opened by hand with EncryptContext{"MLS 1.0 Welcome",
  // encrypted_group_info} as info and no associated data.
  Bytes encrypt_context;
  {
    tls::Writer w(encrypt_context);
    w.opaque(as_bytes("MLS 1.0 Welcome"));
    // Putting the encrypted group info into the context ties the two parts together: the group
    // secrets open only next to the very group info they were sealed with.
    w.opaque(welcome.encrypted_group_info);
  }
  const auto init_key = HpkeKeyPair::from_private_key(private_keys->init_private_key);
  ASSERT_TRUE(init_key.has_value());
  const HpkeCiphertext& sealed = welcome.secrets[0].encrypted_group_secrets;
  const auto opened =
      hpke::open_base(sealed.kem_output, *init_key, encrypt_context, {}, sealed.ciphertext);
  ASSERT_TRUE(opened.has_value());
  const auto secrets = tls::decode<GroupSecrets>(*opened);
  ASSERT_TRUE(secrets.has_value());
  EXPECT_EQ(secrets->joiner_secret.size(), kHashLength);
  // A path secret is sent only when the commit carries an update path. This add has none, which
  // agrees with the blank parent node found in the tree below.
  EXPECT_FALSE(secrets->path_secret.has_value());
  EXPECT_TRUE(secrets->psks.empty());

  // GroupInfo under the welcome key and nonce of the joiner secret (no PSK: zero psk_secret).
  const SecretBytes member = kdf_extract(secrets->joiner_secret, SecretBytes(kHashLength, 0));
  // The secrets form a chain: joiner secret, member secret, welcome secret, then key and nonce.
  // Each label must match exactly, as a different one gives an unrelated key and aead_open fails.
  const auto welcome_secret = expand_with_label(member, "welcome", {}, kHashLength);
  ASSERT_TRUE(welcome_secret.has_value());
  const auto key = expand_with_label(*welcome_secret, "key", {}, kAeadKeyLength);
  const auto nonce = expand_with_label(*welcome_secret, "nonce", {}, kAeadNonceLength);
  ASSERT_TRUE(key && nonce);
  const auto info_bytes = aead_open(*key, *nonce, {}, welcome.encrypted_group_info);
  ASSERT_TRUE(info_bytes.has_value());
  const auto info = tls::decode<GroupInfo>(*info_bytes);
  ASSERT_TRUE(info.has_value());
  const GroupContext& context = info->group_context;
  EXPECT_EQ(context.group_id, group->group_id());
  // Alice hasn't merged yet and is still at epoch 0, but the Welcome already describes the epoch
  // that her commit leads to.
  EXPECT_EQ(context.epoch, 1u);
  EXPECT_TRUE(context.extensions.empty());
  EXPECT_EQ(info->signer, 0u);
  Bytes info_tbs;
  {
    tls::Writer w(info_tbs);
    // The signature covers everything in the GroupInfo but itself, with the confirmation tag and
    // the signer's leaf index after the extensions.
    w(info->group_context, info->extensions);
    w.opaque(info->confirmation_tag);
    w.u32(info->signer);
  }
  EXPECT_TRUE(
      verify_with_label(alice.signer.public_key(), "GroupInfoTBS", info_tbs, info->signature));

  // The tree travels in the ratchet_tree extension: alice, a blank parent, bob's leaf.
  ASSERT_EQ(info->extensions.size(), 1u);
  EXPECT_EQ(info->extensions[0].extension_type, kExtensionRatchetTree);
  const auto nodes = tls::decode<RatchetTreeNodes>(info->extensions[0].extension_data);
  ASSERT_TRUE(nodes.has_value());
  // Leaves sit at even positions and parents at odd ones, so leaf i is node 2i: alice at 0, bob's
  // leaf 1 at 2, and their common parent at 1.
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_FALSE((*nodes)[1].has_value());
  ASSERT_TRUE((*nodes)[2].has_value() && (*nodes)[2]->leaf() != nullptr);
  EXPECT_EQ(*(*nodes)[2]->leaf(), kp.leaf_node);
  const auto tree = RatchetTree::from_nodes(*nodes);
  ASSERT_TRUE(tree.has_value());
  // The hash is recomputed from the nodes that were sent and compared with the one in the signed
  // context, which is what binds the unsigned tree layout to the signature. value_or turns a
  // failed hash into a mismatch.
  EXPECT_EQ(tree->tree_hash().value_or(Bytes{}), context.tree_hash);

  // The confirmation tag matches the epoch the joiner secret leads to.
  const auto epoch =
      derive_epoch_secrets_from_joiner(secrets->joiner_secret, zero_secret(), context);
  ASSERT_TRUE(epoch.has_value());
  // The tag is a MAC over the confirmed transcript hash, keyed from the new epoch. It can match
  // only if the joiner secret and the group context are both right.
  EXPECT_EQ(to_bytes(mac(epoch->confirmation_key, context.confirmed_transcript_hash)),
            info->confirmation_tag);
}

// Carol gets a key package of her own first, so the refusal comes from the Welcome having no entry
// for it and not from her storage holding no key package at all.
TEST_F(TwoParties, WelcomeForAnotherIdentityIsRefused) {
  Party carol("carol");
  (void)testing::key_package_of(carol);
  const auto before = dump(carol.provider);
  EXPECT_EQ(Group::join(carol.provider, testing::welcome_of(welcome_bytes), kGroupTime).error(),
            Error::InvalidValue);
  // A refused join must leave the storage byte for byte as it was.
  EXPECT_EQ(dump(carol.provider), before);
  // Bob's key package was used up by his join: the same Welcome does not work twice.
  EXPECT_EQ(Group::join(bob.provider, testing::welcome_of(welcome_bytes), kGroupTime).error(),
            Error::InvalidValue);
}

// Joining uses up the key package, so a join that fails must not touch it. Each case compares
// bob's storage with the snapshot, and the genuine Welcome must still work at the end.
TEST(Group, RefusedWelcomeLeavesTheKeyPackageUsable) {
  Party alice("alice");
  Party bob("bob");
  auto group = Group::create(alice.provider, alice.signer, alice.id(), kGroupTime);
  ASSERT_TRUE(group.has_value());
  const auto package = testing::validated(testing::key_package_of(bob));
  ASSERT_TRUE(package.has_value());
  const auto bytes = group->add_member(alice.provider, alice.signer, *package);
  ASSERT_TRUE(bytes.has_value());
  const Welcome welcome = testing::welcome_of(*bytes);
  const auto before = dump(bob.provider);

  // What can be told from the readable parts, the suite and a missing entry, gives InvalidValue;
  // what only decryption reveals gives AuthenticationFailed. A flipped bit in the group info also
  // spoils the group secrets, since it is part of the context they were sealed with.
  const struct {
    const char* what;
    std::function<void(Welcome&)> damage;
    Error expected;
  } cases[] = {
      {"other cipher suite", [](Welcome& w) { w.cipher_suite = CipherSuite{2}; },
       Error::InvalidValue},
      {"damaged group info", [](Welcome& w) { w.encrypted_group_info[5] ^= 0x10; },
       Error::AuthenticationFailed},
      {"damaged group secrets",
       [](Welcome& w) { w.secrets[0].encrypted_group_secrets.ciphertext[0] ^= 0x01; },
       Error::AuthenticationFailed},
      {"no entry", [](Welcome& w) { w.secrets.clear(); }, Error::InvalidValue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Welcome damaged = welcome;
    c.damage(damaged);
    const auto joined = Group::join(bob.provider, damaged, kGroupTime);
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error(), c.expected);
    EXPECT_EQ(dump(bob.provider), before);
  }
  EXPECT_TRUE(Group::join(bob.provider, welcome, kGroupTime).has_value());
}

// Welcomes whose contents are wrong although they decrypt: alice re-signs a changed GroupInfo
// (or another key signs it) and the Welcome is rebuilt around it with the genuine secrets.
TEST(Group, JoinChecksGroupInfoTreeAndSecrets) {
  Party alice("alice");
  Party bob("bob");
  Party carol("carol");
  auto group = Group::create(alice.provider, alice.signer, alice.id(), kGroupTime);
  ASSERT_TRUE(group.has_value());
  const Bytes kp_bytes = testing::key_package_of(bob);
  const auto package = testing::validated(kp_bytes);
  ASSERT_TRUE(package.has_value());
  const auto welcome_bytes = group->add_member(alice.provider, alice.signer, *package);
  ASSERT_TRUE(welcome_bytes.has_value());
  const Welcome welcome = testing::welcome_of(*welcome_bytes);

  const Bytes ref = *key_package_ref(package->key_package());
  const auto record = bob.provider.storage().read().get(key_package_storage_key(ref));
  ASSERT_TRUE(record.has_value());
  // The test takes bob's private init key out of his storage to open the Welcome the way he would.
  // It needs the real joiner and welcome secrets to build variants that still decrypt.
  const auto init_key =
      HpkeKeyPair::from_private_key(decode_key_package_record(*record)->init_private_key);
  ASSERT_TRUE(init_key.has_value());
  const auto secrets = decrypt_group_secrets(welcome, welcome.secrets[0], *init_key);
  ASSERT_TRUE(secrets.has_value());
  const auto welcome_secret = derive_welcome_secret(secrets->joiner_secret, zero_secret());
  ASSERT_TRUE(welcome_secret.has_value());
  const auto info = decrypt_group_info(welcome, *welcome_secret);
  ASSERT_TRUE(info.has_value());
  // Alice's tree before bob was added.
  const auto full_tree = RatchetTree::decode(info->extensions.at(0).extension_data);
  ASSERT_TRUE(full_tree.has_value());
  // This tree decodes well and holds a genuine leaf, but its hash isn't the one in the group
  // context, so only the comparison of the two can catch it.
  const Bytes one_leaf_tree = *RatchetTree(*full_tree->leaf(LeafIndex{0})).encode();

  // Apart from the first case, alice signs the changed info, so the signature is genuine and a
  // later check must refuse it. Signer 7 has no leaf in a tree with leaves 0 and 1. Signer 1 does
  // have one, but it is bob's, and alice's signature doesn't verify under his key.
  const struct {
    const char* what;
    std::function<void(GroupInfo&)> change;
    const SignatureKeyPair* signer;
    Error expected;
  } cases[] = {
      {"signed by another key", [](GroupInfo&) {}, &carol.signer, Error::AuthenticationFailed},
      {"no tree", [](GroupInfo& i) { i.extensions.clear(); }, &alice.signer, Error::InvalidValue},
      {"another tree", [&](GroupInfo& i) { i.extensions[0].extension_data = one_leaf_tree; },
       &alice.signer, Error::InvalidValue},
      {"tree hash", [](GroupInfo& i) { i.group_context.tree_hash[0] ^= 1; }, &alice.signer,
       Error::InvalidValue},
      {"confirmation tag", [](GroupInfo& i) { i.confirmation_tag[0] ^= 1; }, &alice.signer,
       Error::AuthenticationFailed},
      {"confirmed transcript",
       [](GroupInfo& i) { i.group_context.confirmed_transcript_hash[0] ^= 1; }, &alice.signer,
       Error::AuthenticationFailed},
      {"signer without a leaf", [](GroupInfo& i) { i.signer = 7; }, &alice.signer,
       Error::InvalidValue},
      {"signer is the joiner", [](GroupInfo& i) { i.signer = 1; }, &alice.signer,
       Error::AuthenticationFailed},
  };
  const auto before = dump(bob.provider);
  // Naming bob's real reference and init key makes the rebuilt Welcome address him and open with
  // the private key he has stored.
  const WelcomeRecipient recipient{ref, package->key_package().init_key, nullptr};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy, so changes don't pile up from one case to the next.
    GroupInfo changed = *info;
    c.change(changed);
    // Signing has to come after the change. Otherwise the old signature would no longer fit and
    // every case would end at the signature check, whatever it was meant to test.
    ASSERT_TRUE(sign_group_info(changed, *c.signer).has_value());
    const auto rebuilt = build_welcome(changed, secrets->joiner_secret, *welcome_secret,
                                       std::span<const WelcomeRecipient>(&recipient, 1));
    ASSERT_TRUE(rebuilt.has_value());
    const auto joined = Group::join(bob.provider, *rebuilt, kGroupTime);
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error(), c.expected);
    EXPECT_EQ(dump(bob.provider), before);
  }

  // Group secrets that name a PSK: we hold none.
  {
    GroupSecrets with_psk;
    with_psk.joiner_secret = secrets->joiner_secret;
    with_psk.psks.push_back(PreSharedKeyId{ExternalPskId{to_bytes(as_bytes("psk"))}, Bytes(32, 7)});
    Welcome changed = welcome;
    // The secrets are sealed again under the unchanged encrypted group info, so they open normally
    // and the PSK entry is the only thing left to refuse.
    auto sealed = encrypt_with_label(init_key->public_key, kWelcomeEncryptionLabel,
                                     changed.encrypted_group_info, *tls::encode_secret(with_psk));
    ASSERT_TRUE(sealed.has_value());
    changed.secrets[0].encrypted_group_secrets = std::move(*sealed);
    EXPECT_EQ(Group::join(bob.provider, changed, kGroupTime).error(), Error::InvalidValue);
    EXPECT_EQ(dump(bob.provider), before);
  }
  // A group we already hold is not joined a second time.
  {
    Provider twice;
    refill(twice, before);
    ASSERT_TRUE(Group::join(twice, welcome, kGroupTime).has_value());
    // The first join consumed the key package. Without putting it back, the second join would fail
    // with the same InvalidValue for want of a key package, and the check for a group already held
    // would go untested.
    twice.storage().write().put(key_package_storage_key(ref), *record);  // the key package again
    EXPECT_EQ(Group::join(twice, welcome, kGroupTime).error(), Error::InvalidValue);
  }
  // After all these refusals bob's original storage still accepts the genuine Welcome.
  EXPECT_TRUE(Group::join(bob.provider, welcome, kGroupTime).has_value());
}

TEST(Group, ValidatesReceivedKeyPackages) {
  Party bob("bob");
  const Bytes bytes = testing::key_package_of(bob);
  const KeyPackage kp = std::get<KeyPackage>(decode_message(bytes)->message);
  const auto valid = validate_key_package(kp, kGroupTime);
  ASSERT_TRUE(valid.has_value());
  EXPECT_EQ(valid->key_package(), kp);
  EXPECT_EQ(*valid->credential().basic_identity(), to_bytes(bob.id()));
  EXPECT_EQ(valid->signature_key(), to_bytes(bob.signer.public_key()));
  EXPECT_EQ(valid->cipher_suite(), kCipherSuite);

  // The times lie one second outside the lifetime on either side. The changed suite also breaks
  // the package signature, yet the expected error is InvalidValue, so the suite must be checked
  // before the signature. A damaged leaf signature breaks the package signature as well; both
  // failures report the same error.
  const struct {
    const char* what;
    std::function<void(KeyPackage&)> change;
    std::uint64_t now;
    Error expected;
  } cases[] = {
      {"expired", [](KeyPackage&) {}, kGroupTime + 7257600 + 1, Error::InvalidValue},
      {"not yet valid", [](KeyPackage&) {}, kGroupTime - 3601, Error::InvalidValue},
      {"other cipher suite", [](KeyPackage& k) { k.cipher_suite = CipherSuite{2}; }, kGroupTime,
       Error::InvalidValue},
      {"package signature", [](KeyPackage& k) { k.signature[0] ^= 1; }, kGroupTime,
       Error::AuthenticationFailed},
      {"leaf signature", [](KeyPackage& k) { k.leaf_node.signature[0] ^= 1; }, kGroupTime,
       Error::AuthenticationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KeyPackage changed = kp;
    c.change(changed);
    const auto result = validate_key_package(changed, c.now);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
  }
}

// A suite-3 package is checked and reported as such, but groups stay in our suite.
TEST(Group, ForeignSuiteKeyPackageValidatesButIsNotAdded) {
  Party alice("alice");
  Party bob("bob");
  KeyPackage kp = std::get<KeyPackage>(decode_message(testing::key_package_of(bob))->message);
  kp.cipher_suite = CipherSuite::Mls128Dhkemx25519Chacha20poly1305Sha256Ed25519;
  // The suite is part of what the package signature covers, so the package must be signed again.
  // The leaf's signed part doesn't include the suite, so its signature stays valid as it is.
  ASSERT_TRUE(sign_key_package(kp, bob.signer).has_value());
  const auto valid = validate_key_package(kp, kGroupTime);
  ASSERT_TRUE(valid.has_value()) << error_name(valid.error());
  EXPECT_EQ(valid->cipher_suite(), CipherSuite{3});
  EXPECT_EQ(valid->signature_key(), to_bytes(bob.signer.public_key()));

  auto group = Group::create(alice.provider, alice.signer, alice.id(), kGroupTime);
  ASSERT_TRUE(group.has_value());
  const auto before = dump(alice.provider);
  // Validation accepts the package, so the refusal has to come from add_member comparing suites,
  // and it must come before anything is written or staged.
  EXPECT_EQ(group->add_member(alice.provider, alice.signer, *valid).error(), Error::InvalidValue);
  EXPECT_EQ(dump(alice.provider), before);
  EXPECT_EQ(group->members().size(), 1u);
}

// --- Application messages ------------------------------------------------------------------------

TEST_F(TwoParties, ThousandMessagesEachWay) {
  constexpr std::size_t kMessages = 1000;
  for (std::size_t i = 0; i < kMessages; ++i) {
    const std::string to_bob = numbered("to bob ", i);
    const std::string to_alice = numbered("to alice ", i);
    // Both sides send before either receives, so in every round the two messages cross and the
    // sending and receiving ratchets have to advance independently.
    const Bytes a = send(alice, *alice_group, to_bob);
    const Bytes b = send(bob, *bob_group, to_alice);
    expect_text(bob, *bob_group, a, to_bob, 0);
    expect_text(alice, *alice_group, b, to_alice, 1);
    // A failed ASSERT inside expect_text returns only from that helper. Stopping here keeps one
    // broken message from being reported again for every round that follows.
    if (HasFatalFailure()) return;
  }
  // The sender's credential comes with each message.
  const Bytes frame = send(alice, *alice_group, "last");
  const auto processed = receive(bob, *bob_group, frame);
  ASSERT_TRUE(processed.has_value());
  EXPECT_EQ(*processed->sender_credential.basic_identity(), to_bytes(alice.id()));
}

TEST_F(TwoParties, OutOfOrderWithinToleranceAndNeverTwice) {
  std::vector<Bytes> frames;
  // The loop makes two frames more than the tolerance: with 5 these are generations 0 to 6. Once 6
  // has been received, 1 to 5 are still kept and 0 is the one just too old.
  for (std::size_t i = 0; i <= kOutOfOrderTolerance + 1; ++i) {
    frames.push_back(send(alice, *alice_group, numbered("m", i)));
  }
  // The newest first: the tolerance keeps the keys of the five generations before it.
  const std::size_t newest = frames.size() - 1;
  expect_text(bob, *bob_group, frames[newest], numbered("m", newest), 0);
  EXPECT_EQ(receive(bob, *bob_group, frames[0]).error(), Error::GenerationUnavailable);
  // Runs from the youngest kept generation down to 1. Generation 0 is left out because its key is
  // already gone, as the line above checks.
  for (std::size_t i = newest - 1; i >= 1; --i) {
    expect_text(bob, *bob_group, frames[i], numbered("m", i), 0);
  }
  // By now each frame has either been read or fallen out of the window. A replay and a frame that
  // came too late give the same error.
  for (const Bytes& frame : frames) {
    EXPECT_EQ(receive(bob, *bob_group, frame).error(), Error::GenerationUnavailable);
  }
  // The conversation goes on.
  expect_text(bob, *bob_group, send(alice, *alice_group, "after"), "after", 0);
}

TEST_F(TwoParties, GenerationsBeyondTheForwardDistanceAreRefused) {
  std::vector<Bytes> frames;
  // Makes generations 0 to 1001, one more than bob may skip to from generation 0.
  for (std::size_t i = 0; i <= kMaximumForwardDistance + 1; ++i) {
    frames.push_back(send(alice, *alice_group, numbered("m", i)));
  }
  // Bob expects generation 0: 1001 lies beyond the distance, 1000 is the farthest accepted.
  EXPECT_EQ(receive(bob, *bob_group, frames.back()).error(), Error::GenerationTooFar);
  const std::size_t farthest = kMaximumForwardDistance;
  expect_text(bob, *bob_group, frames[farthest], numbered("m", farthest), 0);
  // This is the frame that was refused at first. The refusal didn't move bob's ratchet, and with
  // 1000 received, 1001 is simply the next generation.
  expect_text(bob, *bob_group, frames.back(), numbered("m", farthest + 1), 0);
  // Behind the newest (1001), the tolerance keeps 996 to 1000 only.
  const std::size_t oldest_kept = farthest + 1 - kOutOfOrderTolerance;
  expect_text(bob, *bob_group, frames[oldest_kept], numbered("m", oldest_kept), 0);
  EXPECT_EQ(receive(bob, *bob_group, frames[oldest_kept - 1]).error(),
            Error::GenerationUnavailable);
}

TEST_F(TwoParties, EveryFlippedBitIsRefusedAndConsumesNothing) {
  const std::string text(100, 'q');
  const Bytes frame = send(alice, *alice_group, text);
  const auto before = dump(bob.provider);
  // Flips can hit the framing, the group id, the epoch or the ciphertext and so fail in different
  // places. The test therefore asks only for a refusal, not for a certain error.
  for (std::size_t bit = 0; bit < frame.size() * 8; ++bit) {
    Bytes flipped = frame;
    // Bit 13, for example, is in byte 1 with mask 0x20.
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(receive(bob, *bob_group, flipped).has_value()) << "bit " << bit;
  }
  EXPECT_EQ(dump(bob.provider), before);
  // The untouched frame still opens, so none of the damaged copies used up the key of its
  // generation.
  expect_text(bob, *bob_group, frame, text, 0);
  EXPECT_EQ(receive(bob, *bob_group, frame).error(), Error::GenerationUnavailable);
}

TEST_F(TwoParties, OwnMessagesAreRefused) {
  const Bytes frame = send(alice, *alice_group, "hello");
  // A member can't process what it sent itself; the sender leaf is its own. The frame is fine, as
  // bob reads it right after.
  EXPECT_EQ(receive(alice, *alice_group, frame).error(), Error::InvalidValue);
  expect_text(bob, *bob_group, frame, "hello", 0);
}

TEST_F(TwoParties, ProposalsAndCommitsAreReportedNotApplied) {
  // Handshake messages alice's state could send, built below the API: a proposal to remove bob
  // and an empty commit.
  GroupData a = stored_group(alice.provider, alice_group->group_id());
  // Both messages are protected from the same copy `a`, declared outside the lambda, because each
  // needs its own generation: bob refuses a repeated one. alice_group knows nothing of these
  // messages.
  const auto handshake = [&](Content content, const Bytes& tag) {
    FramedContent framed;
    framed.group_id = a.epoch.context.group_id;
    framed.epoch = a.epoch.context.epoch;
    framed.sender.value = MemberSender{0};
    framed.content = std::move(content);
    auto signed_content =
        sign_content(WireFormat::PrivateMessage, std::move(framed), a.epoch.context, alice.signer);
    EXPECT_TRUE(signed_content.has_value());
    // The confirmation tag isn't part of the signed content, so it can be set after signing. The
    // commit gets filler bytes here; bob only reports the commit and doesn't move to a new epoch.
    signed_content->auth.confirmation_tag = tag;
    auto message = protect_private(*signed_content, a.secret_tree, a.epoch.sender_data_secret);
    EXPECT_TRUE(message.has_value());
    return *message;
  };
  const PrivateMessage proposal = handshake(ProposalContent{Proposal{Remove{1}}}, {});
  const PrivateMessage commit = handshake(CommitContent{}, Bytes(kHashLength, 0x5a));

  for (const auto& [message, type] :
       {std::pair{&proposal, ContentType::Proposal}, std::pair{&commit, ContentType::Commit}}) {
    const auto processed = bob_group->process_message(bob.provider, *message);
    ASSERT_TRUE(processed.has_value()) << error_name(processed.error());
    EXPECT_EQ(processed->content_type, type);
    EXPECT_EQ(processed->sender_leaf, 0u);
    EXPECT_TRUE(processed->application_data.empty());
  }
  EXPECT_EQ(bob_group->epoch(), 1u);
  EXPECT_EQ(bob_group->members().size(), 2u);
  // Although the proposal wasn't applied, its key is spent, so handshake messages can't be
  // replayed either.
  EXPECT_EQ(bob_group->process_message(bob.provider, proposal).error(),
            Error::GenerationUnavailable);
}

// --- Persistence ---------------------------------------------------------------------------------

TEST_F(TwoParties, DumpAndRefillContinueMidConversation) {
  for (std::size_t i = 0; i < 3; ++i) {
    expect_text(bob, *bob_group, send(alice, *alice_group, "a"), "a", 0);
    expect_text(alice, *alice_group, send(bob, *bob_group, "b"), "b", 1);
  }
  // Bob has received the newest of three messages only; a key kept for a late message and the
  // consumed one are both in the dump.
  const Bytes m0 = send(alice, *alice_group, "m0");
  const Bytes m1 = send(alice, *alice_group, "m1");
  const Bytes m2 = send(alice, *alice_group, "m2");
  expect_text(bob, *bob_group, m2, "m2", 0);

  Party bob_again("bob");
  // refill replaces everything in the new party's storage, including the key pair its constructor
  // had just saved. From here on the storage holds bob's original signature key, while
  // bob_again.signer is an unrelated fresh one.
  refill(bob_again.provider, dump(bob.provider));
  auto restored = loaded_group(bob_again.provider, bob_group->group_id());
  ASSERT_TRUE(restored.has_value());
  bob_group.reset();
  EXPECT_EQ(restored->epoch(), 1u);
  EXPECT_EQ(restored->own_leaf(), 1u);
  // Bob read m2 before the dump. The spent generation is remembered in the storage, so a restart
  // doesn't open the door to a replay.
  EXPECT_EQ(receive(bob_again, *restored, m2).error(), Error::GenerationUnavailable);
  expect_text(bob_again, *restored, m0, "m0", 0);
  expect_text(bob_again, *restored, m1, "m1", 0);

  // The sender side: alice reloaded keeps sending from where her ratchet stopped (a reused
  // generation would be refused by bob).
  Party alice_again("alice");
  refill(alice_again.provider, dump(alice.provider));
  auto alice_restored = loaded_group(alice_again.provider, alice_group->group_id());
  ASSERT_TRUE(alice_restored.has_value());
  // Alice has sent six messages, generations 0 to 5, so this one must use 6. The original signer
  // is passed because its public key is the one in her leaf.
  const auto frame = alice_restored->create_application_message(alice_again.provider, alice.signer,
                                                                as_bytes("m3"));
  ASSERT_TRUE(frame.has_value());
  expect_text(bob_again, *restored, *frame, "m3", 0);
  const auto reply =
      restored->create_application_message(bob_again.provider, bob.signer, as_bytes("r"));
  ASSERT_TRUE(reply.has_value());
  expect_text(alice_again, *alice_restored, *reply, "r", 1);
}

TEST_F(TwoParties, FailedOperationThenRefillLeavesAWorkingGroup) {
  Party carol("carol");
  const auto carol_package = testing::validated(testing::key_package_of(carol));
  ASSERT_TRUE(carol_package.has_value());
  const auto bob_package = testing::validated(bob_key_package);
  ASSERT_TRUE(bob_package.has_value());
  const Bytes group_id = alice_group->group_id();

  // The lambdas capture by reference and look at alice_group only when they run, so each case
  // works on the group that the previous round reloaded.
  const struct {
    const char* what;
    std::function<bool()> operation;  // true when the operation failed
  } cases[] = {
      {"damaged frame",
       [&] {
         Bytes frame = send(bob, *bob_group, "x");
         frame.back() ^= 1;
         return !receive(alice, *alice_group, frame).has_value();
       }},
      {"member added twice",
       [&] { return !alice_group->add_member(alice.provider, alice.signer, *bob_package); }},
      // Bob could never follow a commit that adds carol: only a sole member adds.
      {"third member added",
       [&] {
         return alice_group->add_member(alice.provider, alice.signer, *carol_package).error() ==
                Error::InvalidState;
       }},
      {"wrong signer",
       [&] {
         return !alice_group->create_application_message(alice.provider, carol.signer,
                                                         as_bytes("x"));
       }},
      {"group removed underneath",
       [&] {
         EXPECT_TRUE(Group::remove(alice.provider, group_id).has_value());
         return !alice_group->create_application_message(alice.provider, alice.signer,
                                                         as_bytes("x"));
       }},
      {"broken storage",
       [&] {
         alice.provider.storage().write().mark_broken();
         return !alice_group->create_application_message(alice.provider, alice.signer,
                                                         as_bytes("x"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The snapshot is taken anew in each round because the conversation moves on. Going back to
    // one taken before the loop would make alice reuse generations that bob has already consumed,
    // and he would refuse her next message.
    const auto saved = dump(alice.provider);
    EXPECT_TRUE(c.operation());
    refill(alice.provider, saved);
    auto reloaded = loaded_group(alice.provider, group_id);
    ASSERT_TRUE(reloaded.has_value());
    // After the refill the old object may be ahead of the storage or marked by the failure, so it
    // is replaced by one loaded from what the storage now says.
    alice_group = std::move(reloaded);
    expect_text(bob, *bob_group, send(alice, *alice_group, "still"), "still", 0);
    expect_text(alice, *alice_group, send(bob, *bob_group, "here"), "here", 1);
  }
}

TEST_F(TwoParties, RemoveDeletesEveryEntryOfTheGroup) {
  const Bytes group_id = bob_group->group_id();
  ASSERT_TRUE(Group::remove(bob.provider, group_id).has_value());
  const auto entries = dump(bob.provider);
  ASSERT_EQ(entries.size(), 1u);  // the signature key pair
  EXPECT_EQ(entries[0].key, signature_key_storage_key(bob.signer.public_key()));
  // A missing group isn't an error: load succeeds with an empty optional. Damaged state, in
  // contrast, gives InvalidState.
  const auto gone = Group::load(bob.provider, group_id);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  // The object left behind no longer writes anything.
  EXPECT_EQ(receive(bob, *bob_group, send(alice, *alice_group, "x")).error(), Error::InvalidState);
  EXPECT_EQ(dump(bob.provider).size(), 1u);
  // Removing a group that is already gone succeeds, so a caller may repeat the call.
  EXPECT_TRUE(Group::remove(bob.provider, group_id).has_value());
}

TEST_F(TwoParties, LoadRefusesDamagedState) {
  const Bytes group_id = bob_group->group_id();
  const Bytes record_key = group_storage_key(group_id);
  const Bytes ratchets_key = group_ratchets_storage_key(group_id);
  const auto saved = dump(bob.provider);
  // Takes values from the snapshot and not from the live storage, so each case starts from
  // undamaged bytes.
  const auto value_of = [&](const Bytes& key) {
    for (const auto& e : saved) {
      if (e.key == key) return e.value;
    }
    return SecretBytes{};
  };

  Bytes other_id = group_id;
  other_id[0] ^= 1;

  // Each case damages the stored entries and names the id to load. Losing just one of the group's
  // two entries is damage, while having neither means that the group isn't there, as the end of
  // the test shows.
  const struct {
    const char* what;
    std::function<void(KeyValueStorage::WriteGuard&)> damage;
    Bytes load_id;
  } cases[] = {
      {"record truncated",
       [&](auto& g) {
         SecretBytes v = value_of(record_key);
         v.pop_back();
         g.put(record_key, std::move(v));
       },
       group_id},
      {"record extended",
       [&](auto& g) {
         SecretBytes v = value_of(record_key);
         // A complete record followed by an extra byte must be refused too, so decoding has to
         // check that nothing is left over.
         v.push_back(0);
         g.put(record_key, std::move(v));
       },
       group_id},
      {"record of a later version",
       [&](auto& g) {
         SecretBytes v = value_of(record_key);
         v[1] ^= 0x02;
         g.put(record_key, std::move(v));
       },
       group_id},
      {"ratchets damaged",
       [&](auto& g) {
         SecretBytes v = value_of(ratchets_key);
         v.resize(v.size() / 2);
         g.put(ratchets_key, std::move(v));
       },
       group_id},
      {"ratchets missing", [&](auto& g) { g.erase(ratchets_key); }, group_id},
      {"record missing", [&](auto& g) { g.erase(record_key); }, group_id},
      {"filed under another id",
       [&](auto& g) {
         // Both values are intact and only their keys are wrong. Load can notice this only by
         // comparing the id inside the record with the one it was asked for.
         g.put(group_storage_key(other_id), value_of(record_key));
         g.put(group_ratchets_storage_key(other_id), value_of(ratchets_key));
       },
       other_id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Restores the full snapshot before each case, which also drops the entries that a case added
    // under another id.
    refill(bob.provider, saved);
    {
      // The guard lives in a block of its own so that it is released before Group::load reads the
      // same storage.
      auto guard = bob.provider.storage().write();
      c.damage(guard);
    }
    const auto loaded = Group::load(bob.provider, c.load_id);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), Error::InvalidState);
  }
  refill(bob.provider, saved);
  EXPECT_TRUE(loaded_group(bob.provider, group_id).has_value());
  const auto unknown = Group::load(bob.provider, Bytes(kGroupIdLength, 0));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());
}

TEST(Group, SignatureKeyPairsAreStoredByPublicKey) {
  Party alice("alice");
  const auto loaded = load_signature_key_pair(alice.provider, alice.signer.public_key());
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(to_bytes((*loaded)->seed()), to_bytes(alice.signer.seed()));
  EXPECT_EQ(to_bytes((*loaded)->public_key()), to_bytes(alice.signer.public_key()));

  const auto other = SignatureKeyPair::generate();
  const auto missing = load_signature_key_pair(alice.provider, other.public_key());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // A value filed under the wrong key, or damaged, is refused.
  {
    auto guard = alice.provider.storage().write();
    // The value under other's key is alice's well-formed pair, so a length check alone wouldn't
    // catch it. Loading has to compare the public key of the pair with the one asked for.
    guard.put(signature_key_storage_key(other.public_key()),
              *guard.get(signature_key_storage_key(alice.signer.public_key())));
  }
  EXPECT_EQ(load_signature_key_pair(alice.provider, other.public_key()).error(),
            Error::InvalidState);
  {
    auto guard = alice.provider.storage().write();
    SecretBytes v = *guard.get(signature_key_storage_key(alice.signer.public_key()));
    v.pop_back();
    guard.put(signature_key_storage_key(alice.signer.public_key()), std::move(v));
  }
  EXPECT_EQ(load_signature_key_pair(alice.provider, alice.signer.public_key()).error(),
            Error::InvalidState);
  // A default-constructed pair holds no usable key, so storing it is refused and nothing could
  // later be loaded from it.
  EXPECT_FALSE(store_signature_key_pair(alice.provider, SignatureKeyPair()).has_value());
}

}  // namespace
}  // namespace tovir::mls
