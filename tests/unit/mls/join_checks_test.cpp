// What joining checks of a Welcome, row by row. Every row is a Welcome that is correctly signed
// and confirmed and differs from the genuine one in one field alone (welcome_forge.hpp), so each
// refusal comes from the check the row is about and not from a confirmation tag that no longer
// matches. A refused Welcome changes nothing in the joiner's storage.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mls/codec.hpp"
#include "mls/group_ops.hpp"
#include "mls/group_state.hpp"
#include "mls/key_package.hpp"
#include "mls/leaf_node.hpp"
#include "mls/ratchet_tree.hpp"
#include "mls/validation.hpp"
#include "mls/welcome.hpp"
#include "unit/mls/group_fixture.hpp"
#include "unit/mls/welcome_forge.hpp"

namespace tovir::mls {
namespace {

using testing::dump;
using testing::kGroupTime;
using testing::Party;
using testing::refill;

// Stands for a type the joiner's leaf does not list. The requirement rows name it inside
// required_capabilities, while kCustomGroupExtension is put into the GroupContext itself; the two
// are separate so that one row tests a declared requirement and another an extension in use.
constexpr ExtensionType kCustomExtension = 0xF0F0;
constexpr ExtensionType kCustomGroupExtension = 0xF1F1;
constexpr ExtensionType kUnknownInfoExtension = 0xF2F2;
constexpr ProposalType kCustomProposal = static_cast<ProposalType>(0xF0F0);
constexpr CipherSuite kSuite3 = static_cast<CipherSuite>(0x0003);

// Wraps encoded capabilities as a GroupContext extension. If encoding fails, the EXPECT records it
// and the extension is returned with empty data, so the table can still be built. An ASSERT would
// not compile here, because it returns void.
Extension required(RequiredCapabilities capabilities) {
  auto data = tls::encode(capabilities);
  EXPECT_TRUE(data.has_value());
  return Extension{kExtensionRequiredCapabilities, data.value_or(Bytes{})};
}

// Changes the key-package leaf at `index` and signs it again with `key`.
void change_leaf(RatchetTree& tree, std::uint32_t index, const SignatureKeyPair& key,
                 const std::function<void(LeafNode&)>& change) {
  // Works on a copy, so the tree changes only through set_leaf below. The leaf is dereferenced
  // unchecked: `index` must name an occupied leaf.
  LeafNode leaf = *tree.leaf(LeafIndex{index});
  change(leaf);
  // Signs without a group id or leaf index, which fits a key-package leaf only. A commit leaf is
  // bound to both and has to be signed with that binding, as the "parent hash" row does for
  // itself. A failed ASSERT returns from this helper alone; the caller carries on.
  ASSERT_TRUE(sign_leaf_node(leaf, key).has_value());
  ASSERT_TRUE(tree.set_leaf(LeafIndex{index}, std::move(leaf)).has_value());
}

// One line of the table: a change to the genuine Welcome and the outcome it must have. All members
// have defaults, so a row names only what it needs, but designated initializers must follow the
// order of declaration: prepare before expected, expected before tree_error.
struct Row {
  const char* what = "";
  testing::WelcomeChanges changes = {};
  /// Runs on the joiner's storage before the forgery; may pick another key package to address.
  std::function<void(Provider& joiner, KeyPackage& recipient)> prepare = {};
  /// nullopt: the Welcome joins.
  std::optional<Error> expected = std::nullopt;
  /// For rows about the tree: why validate_tree refuses the forged tree.
  std::optional<ValidationError> tree_error = std::nullopt;
};

// Alice creates a group and adds bob, but bob does not join in SetUp. What the tests get is the
// genuine Welcome, the state needed to forge variants of it, and a snapshot of bob's storage from
// which any number of fresh joiners can be made.
class WelcomeChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Group::create(alice.provider, alice.signer, alice.id(), kGroupTime);
    ASSERT_TRUE(created.has_value());
    group_id = created->group_id();
    const auto package = testing::validated(testing::key_package_of(bob));
    ASSERT_TRUE(package.has_value());
    bob_package = package->key_package();
    // The key under which bob's storage holds the private half of this package. holds_key_package
    // looks it up to tell whether a join has used the package up.
    ref = *key_package_ref(bob_package);
    auto welcome = created->add_member(alice.provider, alice.signer, *package);
    ASSERT_TRUE(welcome.has_value()) << error_name(welcome.error());
    genuine = testing::welcome_of(*welcome);
    // Read from alice's storage after add_member, so it describes the epoch that bob is invited
    // to. The unchanged forgery could not match the genuine Welcome if this were taken before the
    // add.
    auto base_state = testing::welcome_base(alice.provider, group_id);
    ASSERT_TRUE(base_state.has_value()) << error_name(base_state.error());
    base = std::move(*base_state);
    // Has to come after bob's key package is stored and before any join: a successful join removes
    // the package, and a joiner filled from a later snapshot could not open a Welcome.
    joiner_state = dump(bob.provider);
    // Carol is never a member. Her correctly signed leaf serves to occupy a place in forged trees
    // without bringing in a second defect.
    carol_leaf = create_key_package(carol.id(), carol.signer, kGroupTime)->key_package.leaf_node;
  }

  // Asks for bob's original package only. In rows that address a suite-3 copy, this still checks
  // the original and not the copy.
  bool holds_key_package(const Provider& joiner) const {
    return joiner.storage().read().contains(key_package_storage_key(ref));
  }

  Party alice{"alice"};
  Party bob{"bob"};
  Party carol{"carol"};
  Bytes group_id;
  KeyPackage bob_package;
  Bytes ref;
  Welcome genuine;
  testing::WelcomeBase base;
  std::vector<StorageEntry> joiner_state;
  LeafNode carol_leaf;
};

// The forge is faithful: without changes it makes the inviter's own GroupInfo, byte for byte.
TEST_F(WelcomeChecks, UnchangedForgeryIsTheGenuineWelcome) {
  const auto forged = testing::forge_welcome(base, alice.signer, bob_package);
  ASSERT_TRUE(forged.has_value()) << error_name(forged.error());
  EXPECT_EQ(forged->welcome.cipher_suite, genuine.cipher_suite);
  // In MLS the key and nonce for this field are derived from the joiner secret and the PSKs, so
  // equal ciphertexts mean that the GroupInfo inside, signature and confirmation tag included, is
  // equal too.
  EXPECT_EQ(forged->welcome.encrypted_group_info, genuine.encrypted_group_info);
  ASSERT_EQ(forged->welcome.secrets.size(), 1u);
  // Only the package reference can be compared directly. The encrypted secrets next to it are
  // sealed with HPKE, which uses a fresh ephemeral key each time, so they differ even for equal
  // content. The lines below therefore open the genuine ones with bob's stored init key and
  // compare the joiner secret.
  EXPECT_EQ(forged->welcome.secrets[0].new_member, genuine.secrets[0].new_member);
  const auto record = bob.provider.storage().read().get(key_package_storage_key(ref));
  ASSERT_TRUE(record.has_value());
  const auto init_key =
      HpkeKeyPair::from_private_key(decode_key_package_record(*record)->init_private_key);
  ASSERT_TRUE(init_key.has_value());
  const auto secrets = decrypt_group_secrets(genuine, genuine.secrets[0], *init_key);
  ASSERT_TRUE(secrets.has_value());
  EXPECT_EQ(secrets->joiner_secret, forged->joiner_secret);
}

// Builds the table, then runs its rows one at a time against a fresh joiner with bob's storage.
// The accepted rows come first and serve as controls: they show that a forged Welcome can join at
// all, and that variations such as a committed path are not refused by themselves.
TEST_F(WelcomeChecks, EachDefectIsRefusedAndChangesNothing) {
  // Alice's leaf also supports what the requirement rows ask for, so that only the joiner's
  // leaf falls short.
  const auto alice_supports_more = [this](RatchetTree& t, const GroupContext&) {
    // Leaf 0 is alice. Extensions and proposals are replaced, while X509 is appended to the
    // credential types, because the leaf must go on advertising the type of its own credential.
    change_leaf(t, 0, alice.signer, [](LeafNode& l) {
      l.capabilities.extensions = {kCustomExtension, kCustomGroupExtension};
      l.capabilities.proposals = {kCustomProposal};
      l.capabilities.credentials.push_back(CredentialType::X509);
    });
  };
  // Returns a hook that replaces the whole extension list of the GroupContext. The inner lambda
  // captures the list by value, since the parameter is gone by the time the forge runs the hook.
  const auto with_context_extensions = [](std::vector<Extension> extensions) {
    return [extensions](GroupContext& c) { c.extensions = extensions; };
  };
  // Gives the tree what a commit by alice leaves behind: her leaf gets a CommitSource and the
  // root, blank until then, is filled. The context is needed because a commit leaf is signed over
  // the group id. The "parent hash" and "unmerged leaves" rows start from this tree and then alter
  // it.
  const auto with_path = [this](RatchetTree& t, const GroupContext& c) {
    ASSERT_TRUE(testing::add_committed_path(t, c, alice.signer).has_value());
  };
  // Addresses the Welcome to a suite-3 copy of bob's key package (same keys, signed again).
  const auto suite3_package = [this](Provider& joiner, KeyPackage& recipient) {
    const auto record = joiner.storage().read().get(key_package_storage_key(ref));
    ASSERT_TRUE(record.has_value());
    auto keys = decode_key_package_record(*record);
    ASSERT_TRUE(keys.has_value());
    // Only the package has to be signed again after this, since the leaf inside it is not touched.
    keys->key_package.cipher_suite = kSuite3;
    ASSERT_TRUE(sign_key_package(keys->key_package, bob.signer).has_value());
    // Stores the private keys with the altered package, so that the joiner can find them by its
    // new reference. Without this the refusal could come from an unknown package instead of the
    // cipher suite. The original record stays in place beside it.
    ASSERT_TRUE(store_key_package_private_keys(joiner, *keys).has_value());
    // Redirects the forgery: the loop passes `recipient` to forge_welcome after prepare has run.
    recipient = keys->key_package;
  };
  // Empty while the table is built. The "group id the joiner already holds" row captures it by
  // reference, fills it in prepare and reads it in its context hook, so prepare must run before
  // the forgery.
  Bytes held_group_id;
  const SecretBytes psk_secret(kHashLength, 0x42);

  // The lambdas here only run in the loop below, and several hold references to this test's
  // locals, so the table must not outlive the function.
  const Row rows[] = {
      // --- Accepted ---------------------------------------------------------------------------
      {.what = "genuine", .changes = {}, .expected = std::nullopt},
      // Valid MLS; the application refuses it (it reads an empty group id as "unpaired").
      {.what = "empty group id",
       .changes = {.context = [](GroupContext& c) { c.group_id.clear(); }},
       .expected = std::nullopt},
      {.what = "requirements the joiner meets",
       .changes = {.context = with_context_extensions({required({{kExtensionApplicationId},
                                                                 {ProposalType::Add},
                                                                 {CredentialType::Basic}})})},
       .expected = std::nullopt},
      {.what = "unknown GroupInfo extension",
       .changes = {.info =
                       [](GroupInfo& i) {
                         // Appended, because the ratchet tree travels in the same list; the "no
                         // ratchet tree" row gets its defect by clearing it.
                         i.extensions.push_back({kUnknownInfoExtension, {1, 2, 3}});
                       }},
       .expected = std::nullopt},
      {.what = "tree with a committed path",
       .changes = {.tree = with_path},
       .expected = std::nullopt},

      // --- Welcome, key package and GroupContext ----------------------------------------------
      // Suite 3 shares our signature scheme, hash and KEM, so all of these would decrypt and
      // verify; we still only join suite-1 groups, from suite-1 Welcomes to suite-1 packages.
      {.what = "Welcome of another cipher suite than its key package",
       .changes = {.welcome = [](Welcome& w) { w.cipher_suite = kSuite3; }},
       .expected = Error::InvalidValue},
      {.what = "key package of another cipher suite than the Welcome",
       .changes = {.context = [](GroupContext& c) { c.cipher_suite = kSuite3; }},
       .prepare = suite3_package,
       .expected = Error::InvalidValue},
      {.what = "GroupContext of another cipher suite than the key package",
       .changes = {.context = [](GroupContext& c) { c.cipher_suite = kSuite3; }},
       .expected = Error::InvalidValue},
      {.what = "everything in another cipher suite",
       .changes = {.context = [](GroupContext& c) { c.cipher_suite = kSuite3; },
                   .welcome = [](Welcome& w) { w.cipher_suite = kSuite3; }},
       .prepare = suite3_package,
       .expected = Error::InvalidValue},
      {.what = "GroupContext of another protocol version",
       .changes = {.context = [](GroupContext& c) { c.version = ProtocolVersion{2}; }},
       .expected = Error::InvalidValue},
      {.what = "duplicate GroupContext extension types",
       .changes = {.context = with_context_extensions({required({}), required({})})},
       .expected = Error::InvalidValue},
      {.what = "required extension type the joiner lacks",
       .changes = {.tree = alice_supports_more,
                   .context = with_context_extensions({required({{kCustomExtension}, {}, {}})})},
       .expected = Error::InvalidValue,
       .tree_error = ValidationError::RequiredCapabilityMissing},
      {.what = "required proposal type the joiner lacks",
       .changes = {.tree = alice_supports_more,
                   .context = with_context_extensions({required({{}, {kCustomProposal}, {}})})},
       .expected = Error::InvalidValue,
       .tree_error = ValidationError::RequiredCapabilityMissing},
      {.what = "required credential type the joiner lacks",
       .changes = {.tree = alice_supports_more,
                   .context =
                       with_context_extensions({required({{}, {}, {CredentialType::X509}})})},
       .expected = Error::InvalidValue,
       .tree_error = ValidationError::RequiredCapabilityMissing},
      {.what = "group extension the joiner lacks",
       .changes = {.tree = alice_supports_more,
                   .context = with_context_extensions({{kCustomGroupExtension, {}}})},
       .expected = Error::InvalidValue,
       .tree_error = ValidationError::RequiredCapabilityMissing},
      {.what = "undecodable required_capabilities",
       .changes = {.context =
                       with_context_extensions({{kExtensionRequiredCapabilities, Bytes{0x05}}})},
       .expected = Error::InvalidValue,
       .tree_error = ValidationError::Malformed},
      {.what = "tree hash",
       .changes = {.context = [](GroupContext& c) { c.tree_hash[0] ^= 1; }},
       .expected = Error::InvalidValue,
       .tree_error = ValidationError::TreeHashMismatch},
      {.what = "group id the joiner already holds",
       .changes = {.context = [&](GroupContext& c) { c.group_id = held_group_id; }},
       .prepare =
           [&](Provider& joiner, KeyPackage&) {
             // The joiner gets a real group of its own, which the forged Welcome then collides
             // with. This happens before the loop takes its snapshot, so the group counts as state
             // that the refusal must preserve.
             auto own = Group::create(joiner, bob.signer, bob.id(), kGroupTime);
             ASSERT_TRUE(own.has_value());
             held_group_id = own->group_id();
           },
       .expected = Error::InvalidValue},
      {.what = "PSK the joiner does not hold",
       .changes = {.psks = {ResolvedPsk{
                       PreSharedKeyId{ExternalPskId{to_bytes(as_bytes("psk"))}, Bytes(32, 7)},
                       psk_secret}}},
       .expected = Error::InvalidValue},

      // --- GroupInfo ----------------------------------------------------------------------------
      {.what = "duplicate GroupInfo extension types",
       .changes = {.info =
                       [](GroupInfo& i) {
                         // One extension of this type is accepted by an earlier row, so the
                         // repetition is what gets this Welcome refused.
                         i.extensions.push_back({kUnknownInfoExtension, {}});
                         i.extensions.push_back({kUnknownInfoExtension, {}});
                       }},
       .expected = Error::InvalidValue},
      {.what = "no ratchet tree",
       .changes = {.info = [](GroupInfo& i) { i.extensions.clear(); }},
       .expected = Error::InvalidValue},
      {.what = "signer outside the tree",
       .changes = {.info = [](GroupInfo& i) { i.signer = 2; }},
       .expected = Error::InvalidValue},
      {.what = "signer leaf blank",
       .changes = {.tree =
                       [&](RatchetTree& t, const GroupContext&) {
                         // alice, a blank leaf where carol was, bob.
                         RatchetTree shaped(*t.leaf(LeafIndex{0}));
                         // Leaves are filled from the left: alice is 0, carol becomes 1 and bob 2.
                         // Carol may only be removed once bob is in, because MLS puts a new leaf
                         // into the leftmost blank and bob would take her place. With bob to its
                         // right, blank leaf 1 also stays inside the tree, so signer 1 names an
                         // existing but empty leaf, unlike signer 2 in the row on a signer outside
                         // the tree.
                         ASSERT_TRUE(shaped.add_leaf(carol_leaf).has_value());
                         ASSERT_TRUE(shaped.add_leaf(*t.leaf(LeafIndex{1})).has_value());
                         ASSERT_TRUE(shaped.remove_leaf(LeafIndex{1}).has_value());
                         t = std::move(shaped);
                       },
                   .info = [](GroupInfo& i) { i.signer = 1; }},
       .expected = Error::InvalidValue},
      {.what = "signed by the key of another leaf",
       .changes = {.signing_key = &bob.signer},
       .expected = Error::AuthenticationFailed},
      {.what = "signed by a key outside the group",
       .changes = {.signing_key = &carol.signer},
       .expected = Error::AuthenticationFailed},
      {.what = "confirmation tag",
       .changes = {.info = [](GroupInfo& i) { i.confirmation_tag[0] ^= 1; }},
       .expected = Error::AuthenticationFailed},

      // --- The ratchet tree ---------------------------------------------------------------------
      {.what = "joiner's leaf missing",
       .changes = {.tree =
                       [&](RatchetTree& t, const GroupContext&) {
                         // Overwrites bob's leaf with one that is well signed by its own owner.
                         // The tree still has two members, but none of them is the joiner.
                         ASSERT_TRUE(t.set_leaf(LeafIndex{1}, carol_leaf).has_value());
                       }},
       .expected = Error::InvalidValue},
      {.what = "joiner's leaf differs from its key package",
       .changes = {.tree =
                       [&](RatchetTree& t, const GroupContext&) {
                         change_leaf(t, 1, bob.signer, [](LeafNode& l) {
                           // The window reaches 60 seconds to either side of the time of joining,
                           // so the leaf is current, and bob's own key signs it. Its keys are also
                           // unchanged: only a comparison of the whole leaf with the key package
                           // can tell them apart.
                           l.source = KeyPackageSource{Lifetime{kGroupTime - 60, kGroupTime + 60}};
                         });
                       }},
       .expected = Error::InvalidValue},
      {.what = "leaf signature",
       .changes = {.tree =
                       [](RatchetTree& t, const GroupContext&) {
                         LeafNode leaf = *t.leaf(LeafIndex{0});
                         // Set directly and not through change_leaf, which would sign the leaf
                         // again and undo the flipped bit.
                         leaf.signature[0] ^= 1;
                         ASSERT_TRUE(t.set_leaf(LeafIndex{0}, std::move(leaf)).has_value());
                       }},
       .expected = Error::AuthenticationFailed,
       .tree_error = ValidationError::BadSignature},
      {.what = "commit leaf signed for another group",
       .changes = {.tree =
                       [&](RatchetTree& t, const GroupContext& c) {
                         GroupContext other = c;
                         // The path is built for a group id one byte longer than the real one. The
                         // same path made with the right context is accepted in the "tree with a
                         // committed path" row, so the binding to the group is what fails here.
                         other.group_id.push_back(0);
                         ASSERT_TRUE(testing::add_committed_path(t, other, alice.signer).has_value());
                       }},
       .expected = Error::AuthenticationFailed,
       .tree_error = ValidationError::BadSignature},
      {.what = "parent hash",
       .changes =
           {.tree =
                [&](RatchetTree& t, const GroupContext& c) {
                  // Has to come first: only a leaf with a CommitSource carries a parent hash, and
                  // the std::get below would throw on any other source.
                  with_path(t, c);
                  LeafNode leaf = *t.leaf(LeafIndex{0});
                  std::get<CommitSource>(leaf.source).parent_hash[0] ^= 1;
                  // A commit leaf's signature covers the group id and the leaf index, so both are
                  // passed in. Signed without them, the leaf would be refused for BadSignature
                  // before its parent hash mattered.
                  ASSERT_TRUE(sign_leaf_node(leaf, alice.signer, {c.group_id, LeafIndex{0}}));
                  ASSERT_TRUE(t.set_leaf(LeafIndex{0}, std::move(leaf)).has_value());
                }},
       .expected = Error::InvalidValue,
       .tree_error = ValidationError::ParentHashMismatch},
      {.what = "unmerged leaves",
       .changes = {.tree =
                       [&](RatchetTree& t, const GroupContext& c) {
                         with_path(t, c);
                         // With two leaves the nodes are leaf 0 at node 0, the root at node 1 and
                         // leaf 1 at node 2. The root is blank until with_path has filled it, so
                         // the dereference depends on the call above.
                         ParentNode root = *t.parent(NodeIndex{1});
                         // Leaf 1 does lie under the root, so the entry itself is in range. What
                         // breaks the rule is the repetition, since the list must be strictly
                         // increasing.
                         root.unmerged_leaves = {1, 1};
                         ASSERT_TRUE(t.set_parent(NodeIndex{1}, std::move(root)).has_value());
                       }},
       .expected = Error::InvalidValue,
       .tree_error = ValidationError::BadUnmergedLeaves},
      {.what = "duplicate encryption key",
       .changes = {.tree =
                       [&](RatchetTree& t, const GroupContext&) {
                         change_leaf(t, 0, alice.signer, [&](LeafNode& l) {
                           // Alice signs the leaf with her own key after the change, so both
                           // leaves verify one by one and only the comparison between leaves finds
                           // the shared key.
                           l.encryption_key = bob_package.leaf_node.encryption_key;
                         });
                       }},
       .expected = Error::InvalidValue,
       .tree_error = ValidationError::DuplicateEncryptionKey},
      {.what = "duplicate signature key",
       .changes = {.tree =
                       [&](RatchetTree& t, const GroupContext&) {
                         // Bob's key signs the leaf because the leaf now names that key as its
                         // own. The row also sets signing_key to bob's, since the GroupInfo is
                         // verified with the key in leaf 0; otherwise the Welcome would carry a
                         // second defect.
                         change_leaf(t, 0, bob.signer, [&](LeafNode& l) {
                           l.signature_key = bob_package.leaf_node.signature_key;
                         });
                       },
                   .signing_key = &bob.signer},
       .expected = Error::InvalidValue,
       .tree_error = ValidationError::DuplicateSignatureKey},
      {.what = "credential type the joiner does not support",
       .changes = {.tree =
                       [&](RatchetTree& t, const GroupContext&) {
                         change_leaf(t, 0, alice.signer, [](LeafNode& l) {
                           l.credential.value = X509Credential{{Certificate{Bytes{1, 2, 3}}}};
                           // Alice advertises the type she uses, which keeps her leaf consistent
                           // in itself. The conflict is with bob's leaf, which lists Basic only.
                           l.capabilities.credentials.push_back(CredentialType::X509);
                         });
                       }},
       .expected = Error::InvalidValue,
       .tree_error = ValidationError::CredentialNotShared},
      {.what = "expired leaf",
       .changes = {.tree =
                       [&](RatchetTree& t, const GroupContext&) {
                         change_leaf(t, 0, alice.signer, [](LeafNode& l) {
                           // The last valid second is one before the time of joining, the closest
                           // an expired leaf can get, as the end of a lifetime is inclusive.
                           l.source = KeyPackageSource{Lifetime{kGroupTime - 7200, kGroupTime - 1}};
                         });
                       }},
       .expected = Error::InvalidValue,
       .tree_error = ValidationError::LifetimeNotCurrent},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Provider joiner;
    // A new provider per row, filled from the snapshot, keeps rows independent: a join that uses
    // up the key package or a group stored by prepare does not reach the next row.
    refill(joiner, joiner_state);
    KeyPackage recipient = bob_package;
    // Must precede both the snapshot and the forgery. What prepare writes belongs to the state
    // that has to survive, and the forgery depends on the recipient and group id it may set.
    if (row.prepare) row.prepare(joiner, recipient);
    const auto before = dump(joiner);

    const auto forged = testing::forge_welcome(base, alice.signer, recipient, row.changes);
    ASSERT_TRUE(forged.has_value()) << error_name(forged.error());
    // join reports only a broad Error; a wrong tree hash and a wrong parent hash both give
    // InvalidValue. Running validate_tree on the same forged tree shows that the row fails for its
    // own reason.
    if (row.tree_error) {
      const GroupContext& context = forged->info.group_context;
      TreeCheck check;
      // The expectations come from the forged context and not from the genuine one, so a row that
      // alters the context, such as the flipped tree hash, reaches this check as well.
      // group_extensions is a pointer into `forged`, which lives until the end of the iteration.
      check.expected_tree_hash = context.tree_hash;
      check.group_id = context.group_id;
      check.now = kGroupTime;
      check.group_extensions = &context.extensions;
      const auto valid = validate_tree(forged->tree, check);
      EXPECT_EQ(valid, ValidationStatus(std::unexpected(*row.tree_error)))
          << (valid ? "valid" : validation_error_name(valid.error()));
    }

    auto joined = Group::join(joiner, forged->welcome, kGroupTime);
    if (!row.expected) {
      ASSERT_TRUE(joined.has_value()) << error_name(joined.error());
      EXPECT_EQ(joined->group_id(), forged->info.group_context.group_id);
      // Bob is the second member, at leaf 1, in all accepted rows.
      EXPECT_EQ(joined->own_leaf(), 1u);
      // A key package is for one use: joining must delete its private keys from storage.
      EXPECT_FALSE(holds_key_package(joiner));
      const auto stored = Group::load(joiner, joined->group_id());
      // load has two ways of returning no group, an error in the outer value or an empty inner
      // one, and both must be ruled out before the group is read.
      ASSERT_TRUE(stored.has_value() && stored->has_value());
      // The group starts at epoch 0 and the commit that added bob moved it to 1.
      EXPECT_EQ((*stored)->epoch(), 1u);
      continue;
    }
    if (joined.has_value()) {
      // Records the failure and goes on with the next row. There is no error to read from a
      // successful result, so the checks below must be skipped.
      ADD_FAILURE() << "joined";
      continue;
    }
    EXPECT_EQ(joined.error(), *row.expected) << error_name(joined.error());
    // Compares the complete contents, so a half-stored group or a deleted key would show up here.
    EXPECT_EQ(dump(joiner), before);
    EXPECT_TRUE(holds_key_package(joiner));
  }

  // Nothing above touched bob's own storage: the genuine Welcome joins it.
  EXPECT_TRUE(Group::join(bob.provider, genuine, kGroupTime).has_value());
}

}  // namespace
}  // namespace tovir::mls
