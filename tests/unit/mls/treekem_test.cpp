#include "mls/treekem.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mls/codec.hpp"
#include "unit/mls/member_fixture.hpp"
#include "unit/mls/vectors.hpp"

namespace tovir::mls {
namespace {

using test::hex;
using test::hex_of;

std::string text(const nlohmann::json& value) { return value.get<std::string>(); }

// One member's view in a treekem.json entry.
struct VectorMember {
  LeafIndex index;
  TreePrivateKeys keys;
  SignatureKeyPair signer;
};

GroupContext vector_context(const nlohmann::json& e) {
  GroupContext context;
  context.group_id = hex(e["group_id"]);
  context.epoch = e["epoch"].get<std::uint64_t>();
  context.confirmed_transcript_hash = hex(e["confirmed_transcript_hash"]);
  return context;
}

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
  const std::string file = "mls/treekem.json";
  const auto doc = test::load_vectors(file);
  ASSERT_FALSE(doc.empty());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    SCOPED_TRACE(file + " entry " + std::to_string(i));
    const auto& e = doc[i];
    const auto tree = RatchetTree::decode(hex(e["ratchet_tree"]));
    ASSERT_TRUE(tree.has_value());
    const auto members = vector_members(e, *tree);

    for (const auto& u : e["update_paths"]) {
      const LeafIndex sender{u["sender"].get<std::uint32_t>()};
      SCOPED_TRACE("sender " + std::to_string(sender.value));
      const auto path = tls::decode<UpdatePath>(hex(u["update_path"]));
      ASSERT_TRUE(path.has_value());
      for (const VectorMember& m : members) {
        if (m.index == sender) continue;
        SCOPED_TRACE("receiver " + std::to_string(m.index.value));
        RatchetTree view = *tree;
        TreePrivateKeys keys = m.keys;
        GroupContext context = vector_context(e);
        const auto processed = apply_update_path(view, keys, sender, *path, context);
        ASSERT_TRUE(processed.has_value()) << error_name(processed.error());
        EXPECT_EQ(hex_of(processed->path_secret), text(u["path_secrets"][m.index.value]));
        EXPECT_EQ(hex_of(processed->commit_secret), text(u["commit_secret"]));
        EXPECT_EQ(hex_of(context.tree_hash), text(u["tree_hash_after"]));
        EXPECT_TRUE(view.parent_hashes_valid());
        EXPECT_TRUE(keys.matches(view));
      }
    }
  }
}

// Our own update paths on the published trees: every other member decrypts them, and all end
// with the committer's tree, commit secret and keys consistent with that tree.
TEST(TreeKemVectors, CreatedPathsReachEveryMember) {
  const std::string file = "mls/treekem.json";
  const auto doc = test::load_vectors(file);
  ASSERT_FALSE(doc.empty());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    SCOPED_TRACE(file + " entry " + std::to_string(i));
    const auto& e = doc[i];
    const auto tree = RatchetTree::decode(hex(e["ratchet_tree"]));
    ASSERT_TRUE(tree.has_value());
    const auto members = vector_members(e, *tree);

    for (const VectorMember& committer : members) {
      SCOPED_TRACE("committer " + std::to_string(committer.index.value));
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
        EXPECT_EQ(view, ours);
        EXPECT_TRUE(keys.matches(view));
        const SecretBytes* sent = created->path_secret_for(committer.index, m.index);
        ASSERT_NE(sent, nullptr);
        EXPECT_EQ(processed->path_secret, *sent);
      }
    }
  }
}

}  // namespace
}  // namespace tovir::mls
