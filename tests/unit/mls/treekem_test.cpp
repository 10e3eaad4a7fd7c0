/*
 * Exercises TreeKEM update paths from both ends: a committer creates a path, and receivers apply
 * it to their own copy of the tree. The vector tests rebuild each member's private keys from JSON,
 * then process the published paths and also freshly created ones. The later tests use small
 * in-memory groups to pin down the secret chain, joiners, stale keys and the error given for each
 * kind of damaged path. Creating or applying a path changes the tree, keys and context it is
 * given, so a test that needs the earlier state again works on copies.
 */
#include "mls/treekem.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mls/codec.hpp"
#include "mls/conformance/update_path.hpp"
#include "unit/mls/member_fixture.hpp"
#include "unit/mls/vectors.hpp"

namespace tovir::mls {
namespace {

using testing::hex;
using testing::hex_of;
using testing::text;

// One member's view in a treekem.json entry.
struct VectorMember {
  // Also the position of this member's entry in a published path_secrets array, which is looked up
  // by leaf index and not by position in the member list.
  LeafIndex index;
  // Holds the leaf key plus a key for each parent node whose path secret the entry lists. Tests
  // copy it before use, since applying a path replaces keys.
  TreePrivateKeys keys;
  // Needed only when this member acts as committer, to sign the new leaf of its path.
  SignatureKeyPair signer;
};

// Leaves tree_hash unset on purpose of the checks that follow: creating or applying a path writes
// the hash of the resulting tree into the context, and the tests compare that value.
GroupContext vector_context(const nlohmann::json& e) {
  GroupContext context;
  context.group_id = hex(e["group_id"]);
  context.epoch = e["epoch"].get<std::uint64_t>();
  context.confirmed_transcript_hash = hex(e["confirmed_transcript_hash"]);
  return context;
}

// Rebuilds private state from secrets alone: the leaf key is read directly, while each parent key
// is derived from its path secret. The checks are EXPECT because gtest's ASSERT macros return
// without a value and so cannot be used in a function that returns a vector.
std::vector<VectorMember> vector_members(const nlohmann::json& e, const RatchetTree& tree) {
  std::vector<VectorMember> out;
  for (const auto& l : e["leaves_private"]) {
    const LeafIndex index{l["index"].get<std::uint32_t>()};
    SCOPED_TRACE("leaf " + std::to_string(index.value));
    auto leaf_key = HpkeKeyPair::from_private_key(hex(l["encryption_priv"]));
    EXPECT_TRUE(leaf_key.has_value());
    TreePrivateKeys keys(index, std::move(*leaf_key));
    for (const auto& p : l["path_secrets"]) {
      auto key = node_key_pair(hex(p["path_secret"]));
      EXPECT_TRUE(key.has_value());
      keys.set(NodeIndex{p["node"].get<std::uint32_t>()}, std::move(*key));
    }
    // Every key derived from the published secrets is the one in the tree.
    EXPECT_TRUE(keys.matches(tree));
    auto signer = SignatureKeyPair::from_seed(hex(l["signature_priv"]));
    EXPECT_TRUE(signer.has_value());
    out.push_back({index, std::move(keys), std::move(*signer)});
  }
  return out;
}

TEST(TreeKemVectors, ProcessPublishedPaths) {
  testing::for_each_entry("mls/treekem.json", [&](const nlohmann::json& e) {
    const auto tree = RatchetTree::decode(hex(e["ratchet_tree"]));
    ASSERT_TRUE(tree.has_value());
    const auto members = vector_members(e, *tree);

    // The update paths of an entry are alternatives, not a sequence: each one starts from the same
    // published tree, so no result is carried from one sender to the next.
    for (const auto& u : e["update_paths"]) {
      const LeafIndex sender{u["sender"].get<std::uint32_t>()};
      SCOPED_TRACE("sender " + std::to_string(sender.value));
      const auto path = tls::decode<UpdatePath>(hex(u["update_path"]));
      ASSERT_TRUE(path.has_value());
      for (const VectorMember& m : members) {
        // A sender cannot receive its own path; apply_update_path answers InvalidState for it, as
        // SenderAndReceiverMustDiffer shows.
        if (m.index == sender) continue;
        SCOPED_TRACE("receiver " + std::to_string(m.index.value));
        // Fresh copies for each receiver, because applying the path rewrites all three. Reusing
        // them would run the second receiver against a tree that already contains the path.
        RatchetTree view = *tree;
        TreePrivateKeys keys = m.keys;
        GroupContext context = vector_context(e);
        const auto processed = apply_update_path(view, keys, sender, *path, context);
        ASSERT_TRUE(processed.has_value()) << error_name(processed.error());
        // The path secret depends on where the receiver sits relative to the sender, so it is
        // looked up by leaf index; the commit secret and tree hash below are the same for all
        // receivers.
        EXPECT_EQ(hex_of(processed->path_secret), text(u["path_secrets"][m.index.value]));
        EXPECT_EQ(hex_of(processed->commit_secret), text(u["commit_secret"]));
        EXPECT_EQ(hex_of(context.tree_hash), text(u["tree_hash_after"]));
        EXPECT_TRUE(view.parent_hashes_valid());
        EXPECT_TRUE(keys.matches(view));
      }
    }
  });
}

// Our own update paths on the published trees: every other member decrypts them, and all end
// with the committer's tree, commit secret and keys consistent with that tree.
TEST(TreeKemVectors, CreatedPathsReachEveryMember) {
  testing::for_each_entry("mls/treekem.json", [&](const nlohmann::json& e) {
    const auto tree = RatchetTree::decode(hex(e["ratchet_tree"]));
    ASSERT_TRUE(tree.has_value());
    const auto members = vector_members(e, *tree);

    for (const VectorMember& committer : members) {
      SCOPED_TRACE("committer " + std::to_string(committer.index.value));
      // The committer works on its own copy so that `tree` keeps the state from before the commit,
      // which the receivers below must start from.
      RatchetTree ours = *tree;
      TreePrivateKeys our_keys = committer.keys;
      GroupContext our_context = vector_context(e);
      const auto created =
          create_update_path(ours, our_keys, *tree->leaf(committer.index), committer.signer,
                             random_secret(kHashLength), our_context);
      ASSERT_TRUE(created.has_value()) << error_name(created.error());
      EXPECT_TRUE(ours.parent_hashes_valid());
      EXPECT_TRUE(our_keys.matches(ours));
      EXPECT_EQ(our_context.tree_hash, ours.tree_hash().value_or(Bytes{}));

      // The path survives the wire.
      const auto wire = tls::encode(created->update_path);
      ASSERT_TRUE(wire.has_value());
      // Receivers get the decoded copy rather than the created object, so a field lost in encoding
      // would show up as a failed apply or a differing tree.
      const auto path = tls::decode<UpdatePath>(*wire);
      ASSERT_TRUE(path.has_value());

      for (const VectorMember& m : members) {
        if (m.index == committer.index) continue;
        SCOPED_TRACE("receiver " + std::to_string(m.index.value));
        RatchetTree view = *tree;
        TreePrivateKeys keys = m.keys;
        GroupContext context = vector_context(e);
        const auto processed = apply_update_path(view, keys, committer.index, *path, context);
        ASSERT_TRUE(processed.has_value()) << error_name(processed.error());
        EXPECT_EQ(processed->commit_secret, created->commit_secret);
        EXPECT_EQ(context.tree_hash, our_context.tree_hash);
        // Compares the whole tree, since agreeing on the commit secret alone would not show that
        // both sides stored the same nodes.
        EXPECT_EQ(view, ours);
        EXPECT_TRUE(keys.matches(view));
        // The committer's record of the secret meant for this receiver, the one a Welcome would
        // carry to a joiner at that leaf. It must equal what the receiver decrypted for itself.
        const SecretBytes* sent = created->path_secret_for(committer.index, m.index);
        ASSERT_NE(sent, nullptr);
        EXPECT_EQ(processed->path_secret, *sent);
      }
    }
  });
}

// --- Groups built here
// -----------------------------------------------------------------------------

TEST(TreeKem, PathSecretChainFromTheLeafSecret) {
  testing::TestGroup group = testing::make_group();
  group.add(2);
  group.commit(LeafIndex{0}, {LeafIndex{1}, LeafIndex{2}});

  // Member 1 commits with a known leaf secret: the leaf key comes from it, each node's secret
  // from the one below, and the commit secret follows the root's.
  const SecretBytes leaf_secret(kHashLength, 0x42);
  // Copies keep the group as it was, because the path made here is only inspected and never handed
  // to the other members.
  RatchetTree tree = group.tree;
  TreePrivateKeys keys = group.keys[1];
  GroupContext context = group.context;
  const auto created = create_update_path(tree, keys, *tree.leaf(LeafIndex{1}),
                                          group.members[1].signer, leaf_secret, context);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(tree.leaf(LeafIndex{1})->encryption_key, node_key_pair(leaf_secret)->public_key);
  ASSERT_EQ(created->path_secrets.size(), 2u);  // nodes 1 and 3
  // Starts one step above the leaf. With next() as one derivation step, node 1 gets
  // next(leaf_secret), node 3 gets next(next(leaf_secret)), and the commit secret is one step
  // further.
  SecretBytes expected = *next_path_secret(leaf_secret);
  for (const NodePathSecret& entry : created->path_secrets) {
    EXPECT_EQ(entry.path_secret, expected) << entry.node.value;
    EXPECT_EQ(*tree.encryption_key(entry.node), node_key_pair(expected)->public_key);
    expected = *next_path_secret(expected);
  }
  // The loop advances `expected` after checking each node, so after the root it already holds the
  // following secret.
  EXPECT_EQ(created->commit_secret, expected);
  // Leaf 1 is node 2, its parent is node 1 and its sibling is node 0. The leaf's parent hash is
  // therefore that of node 1 taken with node 0 as the sibling.
  EXPECT_EQ(std::get<CommitSource>(tree.leaf(LeafIndex{1})->source).parent_hash,
            *tree.parent_hash(NodeIndex{1}, NodeIndex{0}));
}

// With no parent nodes the path is empty and the chain has a single step, straight from the leaf
// secret to the commit secret. The group's own tree and keys are passed here, so they are updated
// in place.
TEST(TreeKem, LoneMemberCommitSecret) {
  testing::TestGroup group = testing::make_group();
  const SecretBytes leaf_secret(kHashLength, 7);
  GroupContext context = group.context;
  const auto created = create_update_path(group.tree, group.keys[0], *group.tree.leaf(LeafIndex{0}),
                                          group.members[0].signer, leaf_secret, context);
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(created->update_path.nodes.empty());
  EXPECT_EQ(created->commit_secret, *next_path_secret(leaf_secret));
  EXPECT_TRUE(group.keys[0].matches(group.tree));
  EXPECT_EQ(context.tree_hash, group.tree.tree_hash().value_or(Bytes{}));
}

// Joiners added in the same commit get no ciphertexts, derive their keys from the path secret of
// their Welcome, and can then process later commits like everyone else.
TEST(TreeKem, JoinersAndLaterCommits) {
  testing::TestGroup group = testing::make_group();
  const auto joiners = group.add(4);
  GroupContext context = group.context;
  // This first path is made on copies, leaving the group uncommitted so that the same joiners can
  // go through group.commit below.
  RatchetTree tree = group.tree;
  TreePrivateKeys keys = group.keys[0];
  const auto created =
      create_update_path(tree, keys, *tree.leaf(LeafIndex{0}), group.members[0].signer,
                         random_secret(kHashLength), context, joiners);
  ASSERT_TRUE(created.has_value());
  for (const UpdatePathNode& node : created->update_path.nodes) {
    EXPECT_TRUE(node.encrypted_path_secret.empty());  // every copath member is new
  }

  const auto first = group.commit(LeafIndex{0}, joiners);
  const auto second = group.commit(LeafIndex{3});
  const auto third = group.commit(LeafIndex{4});
  EXPECT_NE(first, second);
  EXPECT_NE(second, third);
  EXPECT_TRUE(group.tree.parent_hashes_valid());

  // A Welcome path secret for the wrong committer does not fit the tree.
  TreePrivateKeys stray(LeafIndex{4}, group.members[4].encryption);
  const SecretBytes wrong(kHashLength, 1);
  EXPECT_EQ(apply_joiner_path_secret(group.tree, stray, LeafIndex{0}, wrong).error(),
            Error::InvalidValue);
  // The one remaining key is the leaf key it began with, so the refused secret left no derived
  // parent keys behind.
  EXPECT_EQ(stray.size(), 1u);
}

// Among four leaves, member 0 holds keys for its leaf at node 0 and for parents 1 and 3. Both
// parents lie above leaf 1 as well, so an update of that leaf leaves member 0 with only node 0.
TEST(TreeKem, OutdatedKeysAreForgotten) {
  testing::TestGroup group = testing::make_group();
  group.commit(LeafIndex{0}, group.add(3));
  TreePrivateKeys& keys = group.keys[0];
  ASSERT_NE(keys.key(NodeIndex{3}), nullptr);

  // An Update from member 1 blanks the parents member 0 holds keys for.
  ASSERT_TRUE(group.tree.update_leaf(LeafIndex{1}, testing::make_member("member 1").leaf).has_value());
  // A held key whose node is now blank counts as a mismatch, until forget_outdated drops it.
  EXPECT_FALSE(keys.matches(group.tree));
  keys.forget_outdated(group.tree);
  EXPECT_TRUE(keys.matches(group.tree));
  EXPECT_EQ(keys.key(NodeIndex{1}), nullptr);
  EXPECT_EQ(keys.key(NodeIndex{3}), nullptr);
  EXPECT_NE(keys.key(NodeIndex{0}), nullptr);
}

// Prepares one valid path from leaf 2 in a group of four and lets each test apply or damage it.
// group_ stays at the state before the path, so it serves both as the receiver's starting point
// and as the reference for checking that a refusal changed nothing.
class UpdatePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    group_ = testing::make_group();
    group_.commit(LeafIndex{0}, group_.add(3));
    context_ = group_.context;
    // The path is made under the context of the following epoch, and receivers must pass the same
    // one. The case that raises the epoch once more fails to decrypt for this reason.
    ++context_.epoch;
    // Only the finished path is kept from these copies. context_ therefore still has the tree hash
    // from before the path, and the receiver has to work out the new one itself.
    RatchetTree tree = group_.tree;
    TreePrivateKeys keys = group_.keys[sender_.value];
    GroupContext context = context_;
    auto created =
        create_update_path(tree, keys, *tree.leaf(sender_), group_.members[sender_.value].signer,
                           random_secret(kHashLength), context);
    ASSERT_TRUE(created.has_value());
    path_ = std::move(created->update_path);
    // Leaf 0 receives from leaf 2 through node 3; the path is [5, 3].
    ASSERT_EQ(path_.nodes.size(), 2u);
  }

  // Applies `path` as member 0 and checks that a refused path leaves its state untouched.
  Expected<ProcessedUpdatePath> apply_as_receiver(const UpdatePath& path,
                                                  GroupContext context) const {
    RatchetTree tree = group_.tree;
    TreePrivateKeys keys = group_.keys[0];
    auto result = apply_update_path(tree, keys, sender_, path, context);
    if (!result) {
      EXPECT_EQ(tree, group_.tree);
      EXPECT_TRUE(keys.matches(group_.tree));
      // The size check is needed beside matches(), which also holds after keys have been dropped,
      // as OutdatedKeysAreForgotten shows.
      EXPECT_EQ(keys.size(), group_.keys[0].size());
    }
    return result;
  }

  // Re-signs the path's leaf with the sender's key and binding.
  void resign(UpdatePath& path) const {
    // The signature covers the leaf's content, the group id and the leaf index. A case that edits
    // the leaf must re-sign it, or it would be refused for its signature before showing the error
    // it is about.
    ASSERT_TRUE(sign_leaf_node(path.leaf_node, group_.members[sender_.value].signer,
                               {context_.group_id, sender_})
                    .has_value());
  }

  const LeafIndex sender_{2};
  testing::TestGroup group_;
  GroupContext context_;
  UpdatePath path_;
};

TEST_F(UpdatePathTest, Applies) {
  const auto processed = apply_as_receiver(path_, context_);
  ASSERT_TRUE(processed.has_value()) << error_name(processed.error());
  // Node 3 is the lowest node above both leaf 0 and leaf 2. It is the second entry of the path,
  // which is why the ciphertext case damages nodes[1].
  EXPECT_EQ(processed->decrypted_node, NodeIndex{3});
}

TEST_F(UpdatePathTest, RefusedPaths) {
  struct Case {
    const char* name;
    // Receives copies of the path and context and may change either. Some cases capture the
    // fixture to re-sign the leaf or read the old tree.
    std::function<void(UpdatePath&, GroupContext&)> tamper;
    Error expected;
  };
  // Expected errors fall into two groups: a failed signature or decryption gives
  // AuthenticationFailed, while a path that is well signed but inconsistent with the tree or with
  // itself gives InvalidValue.
  const Case cases[] = {
      {"ciphertext",
       [](UpdatePath& p, GroupContext&) { p.nodes[1].encrypted_path_secret[0].ciphertext[0] ^= 1; },
       Error::AuthenticationFailed},
      {"other group context", [](UpdatePath&, GroupContext& c) { ++c.epoch; },
       Error::AuthenticationFailed},
      {"leaf signature", [](UpdatePath& p, GroupContext&) { p.leaf_node.signature[0] ^= 1; },
       Error::AuthenticationFailed},
      {"node key replaced",
       [](UpdatePath& p, GroupContext&) {
         // The leaf is untouched and its signature still verifies, but its parent hash was
         // computed over the old node keys.
         p.nodes[1].encryption_key = HpkeKeyPair::generate().public_key;
       },
       Error::InvalidValue},
      {"node missing", [](UpdatePath& p, GroupContext&) { p.nodes.pop_back(); },
       Error::InvalidValue},
      {"extra ciphertext",
       [](UpdatePath& p, GroupContext&) {
         // nodes[0] is node 5, whose secret goes to leaf 3 alone, so two ciphertexts are one too
         // many. Member 0 must notice this although it decrypts nothing from that entry.
         p.nodes[0].encrypted_path_secret.push_back(p.nodes[0].encrypted_path_secret[0]);
       },
       Error::InvalidValue},
      {"node key repeated",
       [](UpdatePath& p, GroupContext&) { p.nodes[0].encryption_key = p.nodes[1].encryption_key; },
       Error::InvalidValue},
      {"leaf parent hash",
       [this](UpdatePath& p, GroupContext&) {
         std::get<CommitSource>(p.leaf_node.source).parent_hash[0] ^= 1;
         resign(p);
       },
       Error::InvalidValue},
      {"update source",
       [this](UpdatePath& p, GroupContext&) {
         // A leaf in an update path has to carry a commit source with its parent hash; a correctly
         // signed leaf of another source is still refused.
         p.leaf_node.source = UpdateSource{};
         resign(p);
       },
       Error::InvalidValue},
      {"old leaf key kept",
       [this](UpdatePath& p, GroupContext&) {
         // group_.tree still holds the sender's leaf from before the path, so this puts the old
         // key back. A path must bring a new leaf key.
         p.leaf_node.encryption_key = group_.tree.leaf(sender_)->encryption_key;
         resign(p);
       },
       Error::InvalidValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdatePath path = path_;
    GroupContext context = context_;
    c.tamper(path, context);
    const auto result = apply_as_receiver(path, context);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected) << error_name(result.error());
  }
}

// Calls the validator directly to see the precise reason, which apply_update_path reports more
// coarsely: a missing node is Malformed here but InvalidValue there, and a bad signature is
// AuthenticationFailed there.
TEST_F(UpdatePathTest, ValidationReasons) {
  UpdatePath path = path_;
  path.nodes.pop_back();
  EXPECT_EQ(validate_update_path(group_.tree, sender_, path, context_.group_id, {}).error(),
            ValidationError::Malformed);
  path = path_;
  // Leaf 1 is not on the sender's path, so its key stays in the tree and clashes with the new node
  // key. The repeated key in RefusedPaths is instead a clash within the path.
  path.nodes[0].encryption_key = group_.tree.leaf(LeafIndex{1})->encryption_key;
  EXPECT_EQ(validate_update_path(group_.tree, sender_, path, context_.group_id, {}).error(),
            ValidationError::DuplicateEncryptionKey);
  // The path itself is unchanged; only the group id differs, and the leaf signature is bound to
  // it.
  EXPECT_EQ(validate_update_path(group_.tree, sender_, path_, Bytes{9}, {}).error(),
            ValidationError::BadSignature);
  // The same path passes with the right group id, which ties the refusals above to their single
  // changes.
  EXPECT_TRUE(validate_update_path(group_.tree, sender_, path_, context_.group_id, {}).has_value());
}

TEST_F(UpdatePathTest, SenderAndReceiverMustDiffer) {
  RatchetTree tree = group_.tree;
  // These are the sender's keys from before its path, so the refusal depends on whose keys they
  // are and not on the path having been applied already.
  TreePrivateKeys keys = group_.keys[sender_.value];
  GroupContext context = context_;
  EXPECT_EQ(apply_update_path(tree, keys, sender_, path_, context).error(), Error::InvalidState);
}

}  // namespace
}  // namespace tovir::mls
