#pragma once
// Members and small groups for tree and TreeKEM tests: signed key-package leaves with their
// private keys, and trees shaped by real adds and commits.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/secure.hpp"
#include "mls/cipher_suite.hpp"
#include "mls/conformance/update_path.hpp"
#include "mls/group_context.hpp"
#include "mls/key_package.hpp"
#include "mls/leaf_node.hpp"
#include "mls/ratchet_tree.hpp"
#include "mls/tree_types.hpp"
#include "mls/treekem.hpp"

namespace tovir::mls::testing {

/// A fixed time for lifetimes (2024-01-01T00:00:00Z).
inline constexpr std::uint64_t kNow = 1704067200;

struct TestMember {
  SignatureKeyPair signer;
  HpkeKeyPair encryption;
  LeafNode leaf;
};

/// A member with fresh keys and a signed key-package leaf (our capability profile) for
/// `identity`, valid for an hour either side of kNow. `signer` replaces the fresh signature key
/// when given.
inline TestMember make_member(const std::string& identity, const SignatureKeyPair* signer = nullptr) {
  TestMember m;
  m.signer = signer != nullptr ? *signer : SignatureKeyPair::generate();
  m.encryption = HpkeKeyPair::generate();
  m.leaf.encryption_key = m.encryption.public_key;
  m.leaf.signature_key = to_bytes(m.signer.public_key());
  m.leaf.credential.value = BasicCredential{to_bytes(as_bytes(identity))};
  m.leaf.capabilities = default_capabilities();
  m.leaf.source = KeyPackageSource{Lifetime{kNow - 3600, kNow + 3600}};
  EXPECT_TRUE(sign_leaf_node(m.leaf, m.signer).has_value());
  return m;
}

/// A group as every member sees it: the shared public tree and each member's private keys.
struct TestGroup {
  GroupContext context;
  RatchetTree tree;
  std::vector<TestMember> members;     // by leaf index
  std::vector<TreePrivateKeys> keys;   // by leaf index

  /// Adds `count` members (their leaves become unmerged below non-blank parents).
  std::vector<LeafIndex> add(std::size_t count) {
    std::vector<LeafIndex> added;
    for (std::size_t i = 0; i < count; ++i) {
      TestMember m = make_member("member " + std::to_string(members.size()));
      const auto at = tree.add_leaf(m.leaf);
      EXPECT_TRUE(at.has_value());
      EXPECT_EQ(at->value, members.size());
      keys.emplace_back(*at, m.encryption);
      members.push_back(std::move(m));
      added.push_back(*at);
    }
    return added;
  }

  /// `committer` refreshes its path (excluding `joiners`, who learn their keys as from a
  /// Welcome); every other member processes the path and must reach the committer's tree.
  /// Returns the commit secret.
  SecretBytes commit(LeafIndex committer, const std::vector<LeafIndex>& joiners = {}) {
    ++context.epoch;
    const RatchetTree before = tree;
    GroupContext ours = context;
    auto created = create_update_path(tree, keys[committer.value], *tree.leaf(committer),
                                      members[committer.value].signer,
                                      random_secret(kHashLength), ours, joiners);
    EXPECT_TRUE(created.has_value()) << error_name(created.error());
    if (!created) return {};
    for (std::uint32_t i = 0; i < members.size(); ++i) {
      const LeafIndex m{i};
      if (m == committer || tree.leaf(m) == nullptr) continue;
      if (std::find(joiners.begin(), joiners.end(), m) != joiners.end()) {
        const SecretBytes* secret = created->path_secret_for(committer, m);
        EXPECT_NE(secret, nullptr);
        if (secret != nullptr) {
          EXPECT_TRUE(apply_joiner_path_secret(tree, keys[i], committer, *secret).has_value());
        }
      } else {
        RatchetTree view = before;
        GroupContext theirs = context;
        const auto processed =
            apply_update_path(view, keys[i], committer, created->update_path, theirs, joiners);
        EXPECT_TRUE(processed.has_value()) << error_name(processed.error());
        if (processed) {
          EXPECT_EQ(processed->commit_secret, created->commit_secret);
        }
        EXPECT_EQ(view, tree);
      }
      EXPECT_TRUE(keys[i].matches(tree)) << "member " << i;
    }
    return std::move(created->commit_secret);
  }
};

/// A group of one: its creator at leaf 0, at epoch 0.
inline TestGroup make_group() {
  TestGroup g;
  g.context.group_id = to_bytes(as_bytes("test group"));
  TestMember creator = make_member("member 0");
  g.tree = RatchetTree(creator.leaf);
  g.keys.emplace_back(LeafIndex{0}, creator.encryption);
  g.members.push_back(std::move(creator));
  return g;
}

}  // namespace tovir::mls::testing
