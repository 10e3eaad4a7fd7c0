/*
 * Tests the ratchet tree, its edits and the validation of a tree received from others. Vector
 * tests compare resolutions, hashes and the effect of proposals with stored results. Small
 * hand-built trees then show how adding, updating and removing leaves changes parents, size and
 * cached hashes. The validation tests start from a group with real commits, damage one thing at a
 * time and expect a specific reason. Throughout, leaf i sits at node 2i and parents have odd
 * indices.
 */
#include "mls/ratchet_tree.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mls/codec.hpp"
#include "mls/messages.hpp"
#include "unit/mls/member_fixture.hpp"
#include "unit/mls/vectors.hpp"

namespace tovir::mls {
namespace {

using testing::hex;
using testing::hex_of;
using testing::text;

// Plain numbers can be compared with the JSON lists and print readably when a test fails.
std::vector<std::uint32_t> indices(const std::vector<NodeIndex>& nodes) {
  std::vector<std::uint32_t> out;
  for (const NodeIndex n : nodes)
    out.push_back(n.value);
  return out;
}

// --- Published vectors -------------------------------------------------------------------------

TEST(TreeVectors, TreeValidation) {
  testing::for_each_entry("mls/tree-validation.json", [&](const nlohmann::json& e) {
    const Bytes encoded = hex(e["tree"]);
    const auto tree = RatchetTree::decode(encoded);
    ASSERT_TRUE(tree.has_value()) << error_name(tree.error());
    // Encoding the decoded tree must give back the input bytes.
    EXPECT_EQ(tree->encode().value_or(Bytes{}), encoded);

    const auto& resolutions = e["resolutions"];
    const auto& hashes = e["tree_hashes"];
    // The loop indexes both lists by node, so their lengths are checked first and a short list
    // stops the entry.
    ASSERT_EQ(resolutions.size(), tree->width());
    ASSERT_EQ(hashes.size(), tree->width());
    for (std::uint32_t n = 0; n < tree->width(); ++n) {
      SCOPED_TRACE("node " + std::to_string(n));
      EXPECT_EQ(indices(tree->resolution(NodeIndex{n})),
                resolutions[n].get<std::vector<std::uint32_t>>());
      EXPECT_EQ(hex_of(tree->tree_hash(NodeIndex{n}).value_or(Bytes{})), text(hashes[n]));
    }
    EXPECT_TRUE(tree->parent_hashes_valid());

    const Bytes group_id = hex(e["group_id"]);
    for (const LeafIndex m : tree->members()) {
      EXPECT_TRUE(verify_leaf_node_signature(*tree->leaf(m), {group_id, m})) << m.value;
    }
    TreeCheck check;
    // The vector lists a hash for each node, and the whole tree's hash is the one at the root, for
    // example index 7 for eight leaves.
    check.expected_tree_hash = hex(hashes[root(tree->leaf_count()).value]);
    check.group_id = group_id;
    const auto valid = validate_tree(*tree, check);
    EXPECT_TRUE(valid.has_value()) << validation_error_name(valid.error());
  });
}

TEST(TreeVectors, TreeOperations) {
  testing::for_each_entry("mls/tree-operations.json", [&](const nlohmann::json& e) {
    auto tree = RatchetTree::decode(hex(e["tree_before"]));
    ASSERT_TRUE(tree.has_value()) << error_name(tree.error());
    EXPECT_EQ(hex_of(tree->tree_hash().value_or(Bytes{})), text(e["tree_hash_before"]));

    const auto proposal = tls::decode<Proposal>(hex(e["proposal"]));
    ASSERT_TRUE(proposal.has_value());
    const LeafIndex sender{e["proposal_sender"].get<std::uint32_t>()};
    // Starts out as success, but each accepted branch assigns it and the last branch leaves the
    // entry through FAIL.
    Expected<void> applied;
    if (const auto* add = std::get_if<Add>(&proposal->value)) {
      const auto at = tree->add_leaf(add->key_package.leaf_node);
      // add_leaf returns the chosen index. That is dropped here so the three operations share one
      // result type, and the encoding below shows whether the place was right.
      applied = at ? Expected<void>{} : Expected<void>{fail(at.error())};
    } else if (const auto* update = std::get_if<Update>(&proposal->value)) {
      // An update replaces the sender's own leaf, whereas a removal names its target in the
      // proposal.
      applied = tree->update_leaf(sender, update->leaf_node);
    } else if (const auto* remove = std::get_if<Remove>(&proposal->value)) {
      applied = tree->remove_leaf(LeafIndex{remove->removed});
    } else {
      FAIL() << "unexpected proposal type";
    }
    ASSERT_TRUE(applied.has_value());
    // Comparing the encoding as well as the hash shows which nodes differ when an edit goes wrong.
    EXPECT_EQ(hex_of(tree->encode().value_or(Bytes{})), text(e["tree_after"]));
    EXPECT_EQ(hex_of(tree->tree_hash().value_or(Bytes{})), text(e["tree_hash_after"]));
  });
}

// --- Evolution -----------------------------------------------------------------------------------

// A leaf or parent whose keys are `tag` repeated; enough for shape and hash tests.
LeafNode plain_leaf(std::uint8_t tag) {
  // The leaf is unsigned, so it suits from_nodes and the edit calls but would not pass full
  // validation. Distinct tags give distinct keys, which the lookup tests rely on.
  LeafNode leaf;
  leaf.encryption_key = Bytes(32, tag);
  leaf.signature_key = Bytes(32, tag);
  leaf.credential.value = BasicCredential{Bytes{tag}};
  leaf.source = UpdateSource{};
  return leaf;
}
Node leaf_node(std::uint8_t tag) {
  return Node{plain_leaf(tag)};
}
// The unmerged list holds leaf indices, not node indices, and the parent hash is left empty.
Node parent_node(std::uint8_t tag, std::vector<std::uint32_t> unmerged = {}) {
  return Node{ParentNode{Bytes(32, tag), {}, std::move(unmerged)}};
}

// Tree hashes from the cache must equal those of a fresh copy with nothing cached.
void expect_hash_matches_fresh_copy(const RatchetTree& tree) {
  // The node list carries no cached hashes, so the copy computes everything anew. An edit that
  // failed to drop a stale hash would make the two differ.
  const auto fresh = RatchetTree::from_nodes(tree.nodes());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(tree.tree_hash().value_or(Bytes{}), fresh->tree_hash().value_or(Bytes{}));
}

TEST(RatchetTree, AddFillsLeftmostBlankAndMarksUnmergedInOrder) {
  // A B? C D over 4 leaves with leaf 1 blank; parents 1 and 3 set, the root listing leaf 3.
  auto tree =
      RatchetTree::from_nodes({leaf_node(1), parent_node(2), std::nullopt, parent_node(4, {3}),
                               leaf_node(5), std::nullopt, leaf_node(7)});
  ASSERT_TRUE(tree.has_value());
  // Seven nodes are exactly the width of four leaves, 2 * 4 - 1.
  ASSERT_EQ(tree->leaf_count(), 4u);
  ASSERT_TRUE(tree->tree_hash().has_value());  // fill the cache before changing the tree

  const auto at = tree->add_leaf(plain_leaf(9));
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->value, 1u);
  // Leaf 1 is node 2, below parents 1 and 3. Both are set and do not know the new leaf's key, so
  // each lists it as unmerged.
  EXPECT_EQ(tree->parent(NodeIndex{1})->unmerged_leaves, (std::vector<std::uint32_t>{1}));
  // The new leaf goes in front of the existing 3: the list stays sorted instead of growing at the
  // end, which validation requires.
  EXPECT_EQ(tree->parent(NodeIndex{3})->unmerged_leaves, (std::vector<std::uint32_t>{1, 3}));
  // Node 5 is not above leaf 1 and stays blank.
  EXPECT_TRUE(tree->is_blank(NodeIndex{5}));
  expect_hash_matches_fresh_copy(*tree);

  // Full: the tree doubles and the newcomer takes the first new leaf under a blank root.
  const auto next = tree->add_leaf(plain_leaf(10));
  ASSERT_TRUE(next.has_value());
  // Leaves 0 to 3 are taken, so the tree grows to eight leaves and the newcomer sits at node 8.
  EXPECT_EQ(next->value, 4u);
  EXPECT_EQ(tree->leaf_count(), 8u);
  EXPECT_TRUE(tree->is_blank(NodeIndex{7}));
  // Leaf 4's path is 9, 11, 7, so node 3 is not above it and its list stays as it was.
  EXPECT_EQ(tree->parent(NodeIndex{3})->unmerged_leaves, (std::vector<std::uint32_t>{1, 3}));
  expect_hash_matches_fresh_copy(*tree);

  // A default-constructed tree accepts a first leaf, which becomes the whole tree.
  RatchetTree empty;
  const auto first = empty.add_leaf(plain_leaf(1));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->value, 0u);
  EXPECT_EQ(empty.width(), 1u);
}

TEST(RatchetTree, RemoveBlanksPathAndTruncates) {
  RatchetTree tree;
  // The leaf count goes 1, 2, 4, 4, 8, so the fifth leaf is alone in the right half.
  for (std::uint8_t i = 1; i <= 5; ++i)
    ASSERT_TRUE(tree.add_leaf(plain_leaf(i)).has_value());
  ASSERT_EQ(tree.leaf_count(), 8u);
  // Added leaves create no parent keys, so these two are set by hand to show which ones a removal
  // blanks.
  ASSERT_TRUE(tree.set_parent(NodeIndex{3}, ParentNode{Bytes(32, 30), {}, {}}).has_value());
  ASSERT_TRUE(tree.set_parent(NodeIndex{7}, ParentNode{Bytes(32, 70), {}, {}}).has_value());
  // Fills the cache so that the comparisons below can catch stale hashes.
  ASSERT_TRUE(tree.tree_hash().has_value());

  // Removing the only member of the right half halves the tree.
  ASSERT_TRUE(tree.remove_leaf(LeafIndex{4}).has_value());
  EXPECT_EQ(tree.leaf_count(), 4u);
  EXPECT_FALSE(tree.is_blank(NodeIndex{3}));  // not on leaf 4's path, now the root
  expect_hash_matches_fresh_copy(tree);

  // Leaf 2 keeps the right half alive; leaf 3's path is blanked.
  ASSERT_TRUE(tree.remove_leaf(LeafIndex{3}).has_value());
  EXPECT_EQ(tree.leaf_count(), 4u);
  EXPECT_TRUE(tree.is_blank(NodeIndex{3}));
  expect_hash_matches_fresh_copy(tree);

  // With leaves 2 and 3 both blank the right half is empty, and the tree shrinks from four leaves
  // to two.
  ASSERT_TRUE(tree.remove_leaf(LeafIndex{2}).has_value());
  EXPECT_EQ(tree.leaf_count(), 2u);
  // Leaf 2 now lies outside the tree, and removing or updating a leaf that is not there is an
  // error, not a silent success.
  EXPECT_EQ(tree.remove_leaf(LeafIndex{2}).error(), Error::InvalidState);
  EXPECT_EQ(tree.update_leaf(LeafIndex{5}, plain_leaf(9)).error(), Error::InvalidState);

  // The trailing blank leaf is dropped from the encoding.
  ASSERT_TRUE(tree.remove_leaf(LeafIndex{1}).has_value());
  EXPECT_EQ(tree.leaf_count(), 1u);
  EXPECT_EQ(tree.nodes().size(), 1u);
}

TEST(RatchetTree, UpdateReplacesLeafAndBlanksPath) {
  // Five nodes are padded to the width of four leaves, with leaf 3 blank.
  auto tree = RatchetTree::from_nodes(
      {leaf_node(1), parent_node(2), leaf_node(3), parent_node(4), leaf_node(5)});
  ASSERT_TRUE(tree.has_value());
  // Leaf 1 is node 2, so parents 1 and 3 lie on its path and lose their keys. The neighbouring
  // leaf at node 4 is untouched.
  ASSERT_TRUE(tree->update_leaf(LeafIndex{1}, plain_leaf(9)).has_value());
  EXPECT_EQ(tree->leaf(LeafIndex{1})->encryption_key, Bytes(32, 9));
  EXPECT_TRUE(tree->is_blank(NodeIndex{1}));
  EXPECT_TRUE(tree->is_blank(NodeIndex{3}));
  EXPECT_FALSE(tree->is_blank(NodeIndex{4}));
  expect_hash_matches_fresh_copy(*tree);
}

TEST(RatchetTree, NodeListShape) {
  const std::optional<Node> blank;
  struct Case {
    const char* name;
    RatchetTreeNodes nodes;
    bool ok;
    // The width after padding, or 0 where the list is refused and no width is checked.
    std::uint32_t width;
  };
  // A list must end in a non-blank node and have leaves at even and parents at odd positions.
  // Missing nodes on the right are filled up to the next full width, so five nodes become seven.
  const Case cases[] = {
      {"empty", {}, false, 0},
      {"trailing blank", {leaf_node(1), blank, blank}, false, 0},
      {"parent at a leaf position", {parent_node(1)}, false, 0},
      {"leaf at a parent position", {leaf_node(1), leaf_node(2), leaf_node(3)}, false, 0},
      {"one leaf", {leaf_node(1)}, true, 1},
      {"padded to two leaves", {leaf_node(1), blank, leaf_node(3)}, true, 3},
      {"padded to four leaves", {leaf_node(1), blank, blank, blank, leaf_node(5)}, true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tree = RatchetTree::from_nodes(c.nodes);
    ASSERT_EQ(tree.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(tree.error(), Error::InvalidValue);
      continue;
    }
    EXPECT_EQ(tree->width(), c.width);
    // Trimming the padding again makes the list round-trip, and a padded list would itself be
    // refused for its trailing blanks.
    EXPECT_EQ(tree->nodes(), c.nodes);  // the padding is not sent back
  }
}

// The tree of the filtered-direct-path example: A B _ _ E F G _ with parents T, W, X, Y set.
TEST(RatchetTree, ResolutionAndFilteredDirectPath) {
  const std::optional<Node> blank;
  // Thirteen nodes are padded to fifteen. The occupied leaves are 0, 1, 4, 5 and 6, at nodes 0, 2,
  // 8, 10 and 12.
  auto tree = RatchetTree::from_nodes(
      {leaf_node(0), parent_node(1), leaf_node(2), blank, blank, blank, blank, parent_node(7),
       leaf_node(8), parent_node(9, {5}), leaf_node(10), parent_node(11), leaf_node(12)});
  ASSERT_TRUE(tree.has_value());
  ASSERT_EQ(tree->leaf_count(), 8u);

  // Node 3 is blank, so it resolves to its children: node 1 has a key and stands for its subtree,
  // while node 5 has nothing below it.
  EXPECT_EQ(indices(tree->resolution(NodeIndex{3})), (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(tree->resolution(NodeIndex{5}).empty());
  // A parent with a key resolves to itself plus its unmerged leaves; leaf 5 is node 10.
  EXPECT_EQ(indices(tree->resolution(NodeIndex{9})), (std::vector<std::uint32_t>{9, 10}));
  EXPECT_EQ(indices(tree->resolution(NodeIndex{13})), (std::vector<std::uint32_t>{12}));
  // Exclusions are given as leaves, here nodes 10 and 12. They drop out of the resolution, but
  // parent 9 stays because it has a key of its own.
  const LeafIndex excluded[] = {LeafIndex{5}, LeafIndex{6}};
  EXPECT_EQ(indices(tree->resolution(NodeIndex{9}, excluded)), (std::vector<std::uint32_t>{9}));
  EXPECT_TRUE(tree->resolution(NodeIndex{13}, excluded).empty());

  const auto path_of = [&tree](std::uint32_t leaf) {
    std::vector<std::uint32_t> out;
    for (const PathStep& s : tree->filtered_direct_path(LeafIndex{leaf}))
      out.push_back(s.node.value);
    return out;
  };
  EXPECT_EQ(path_of(0), (std::vector<std::uint32_t>{1, 7}));  // U skipped: V's side is empty
  // Nothing is skipped for leaf 4: the other sides of 9, 11 and 7 resolve to nodes 10, 12 and 1.
  EXPECT_EQ(path_of(4), (std::vector<std::uint32_t>{9, 11, 7}));
  EXPECT_EQ(path_of(6), (std::vector<std::uint32_t>{11, 7}));  // Z skipped: H is blank
  // The second step is node 7. Seen from leaf 0 its other child is 11, the subtree that needs the
  // new path secret.
  EXPECT_EQ(tree->filtered_direct_path(LeafIndex{0})[1].copath_child, NodeIndex{11});
}

TEST(RatchetTree, LookupByKeys) {
  auto tree = RatchetTree::from_nodes({leaf_node(1), parent_node(2), leaf_node(3)});
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->find_leaf_by_signature_key(Bytes(32, 3)), LeafIndex{1});
  EXPECT_EQ(tree->find_leaf_by_encryption_key(Bytes(32, 1)), LeafIndex{0});
  EXPECT_FALSE(tree->find_leaf_by_encryption_key(Bytes(32, 2)).has_value());  // a parent's key
  // The node search covers leaves and parents and returns a node index, while the leaf searches
  // return a leaf index, so tag 3 at node 2 is leaf 1.
  EXPECT_EQ(tree->find_node_by_encryption_key(Bytes(32, 2)), NodeIndex{1});
  EXPECT_FALSE(tree->find_node_by_encryption_key(Bytes(32, 4)).has_value());
}

// --- Validation of a received tree ---------------------------------------------------------------

// Five members after two commits from different leaves, then a sixth added without a commit, so
// the tree has parent-hash chains from two leaves, blanks and an unmerged leaf.
class TreeValidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    group_ = testing::make_group();
    // The four additions go into this commit, whose new path gives parents above leaf 0 fresh
    // keys.
    group_.commit(LeafIndex{0}, group_.add(4));
    group_.commit(LeafIndex{3});
    group_.add(1);
    // The damage cases below take the last entry of this list, so an empty one has to stop the
    // test here.
    ASSERT_FALSE(group_.tree.parent(NodeIndex{7})->unmerged_leaves.empty());
  }

  // The expected hash comes from the tree being checked. The hash comparison therefore succeeds
  // even for a damaged tree, and validation goes on to the defect under test.
  TreeCheck check_for(const RatchetTree& tree) const {
    TreeCheck check;
    check.expected_tree_hash = tree.tree_hash().value_or(Bytes{});
    check.group_id = group_.context.group_id;
    return check;
  }

  // The reason `tamper`ed node lists are refused, with the tree hash taken from the tampered tree.
  ValidationStatus validate_tampered(const std::function<void(RatchetTreeNodes&)>& tamper) const {
    // Works on a copy, so the fixture's group stays intact from one case to the next.
    RatchetTreeNodes nodes = group_.tree.nodes();
    tamper(nodes);
    auto tree = RatchetTree::from_nodes(std::move(nodes));
    EXPECT_TRUE(tree.has_value());
    // EXPECT_TRUE records a failure but does not stop, so this return keeps the next line from
    // dereferencing a missing tree.
    if (!tree) return std::unexpected(ValidationError::Malformed);
    return validate_tree(*tree, check_for(*tree));
  }

  // Neither helper checks for a blank node or the wrong kind, so the index must name an occupied
  // place. The reference points into the list, so changes made through it alter the list.
  ParentNode& parent_at(RatchetTreeNodes& nodes, std::uint32_t i) const {
    return *nodes[i]->parent();
  }
  LeafNode& leaf_at(RatchetTreeNodes& nodes, std::uint32_t leaf) const {
    return *nodes[2 * leaf]->leaf();
  }

  testing::TestGroup group_;
};

TEST_F(TreeValidationTest, ValidTreePasses) {
  const auto valid = validate_tree(group_.tree, check_for(group_.tree));
  EXPECT_TRUE(valid.has_value()) << validation_error_name(valid.error());
  // Through the wire as well.
  const auto decoded = RatchetTree::decode(group_.tree.encode().value_or(Bytes{}));
  ASSERT_TRUE(decoded.has_value());
  // The decoded tree is checked against the hash of the original, so a change made by encoding or
  // decoding would be refused.
  EXPECT_TRUE(validate_tree(*decoded, check_for(group_.tree)).has_value());
}

TEST_F(TreeValidationTest, DamagedTreesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(RatchetTreeNodes&)> tamper;
    ValidationError expected;
  };
  // Each entry makes a list that from_nodes still accepts, so the refusal comes from validation
  // and not from the shape check.
  const Case cases[] = {
      {"parent key replaced",
       [this](RatchetTreeNodes& n) { parent_at(n, 7).encryption_key[0] ^= 1; },
       ValidationError::ParentHashMismatch},
      {"parent hash field replaced",
       [this](RatchetTreeNodes& n) { parent_at(n, 3).parent_hash[0] ^= 1; },
       ValidationError::ParentHashMismatch},
      {"unmerged leaf dropped",
       [this](RatchetTreeNodes& n) { parent_at(n, 7).unmerged_leaves.clear(); },
       ValidationError::ParentHashMismatch},
      {"unmerged leaf listed twice",
       [this](RatchetTreeNodes& n) {
         // The root lists leaf 5, the member added without a commit, so the list becomes {5, 5};
         // entries must rise strictly.
         auto& u = parent_at(n, 7).unmerged_leaves;
         u.push_back(u.back());
       },
       ValidationError::BadUnmergedLeaves},
      {"unmerged leaves out of order",
       [this](RatchetTreeNodes& n) {
         // Putting 6 before 5 gives {6, 5}.
         parent_at(n, 7).unmerged_leaves.insert(parent_at(n, 7).unmerged_leaves.begin(), 6);
       },
       ValidationError::BadUnmergedLeaves},
      {"unmerged leaf outside the subtree",
       [this](RatchetTreeNodes& n) { parent_at(n, 3).unmerged_leaves = {5}; },
       ValidationError::BadUnmergedLeaves},
      {"unmerged leaf is blank",
       [this](RatchetTreeNodes& n) { parent_at(n, 7).unmerged_leaves.push_back(7); },
       ValidationError::BadUnmergedLeaves},
      // The last committer's leaf: no parent hash covers it, so only its signature breaks.
      {"leaf signature", [this](RatchetTreeNodes& n) { leaf_at(n, 3).signature[3] ^= 1; },
       ValidationError::BadSignature},
      {"two leaves share an encryption key",
       [this](RatchetTreeNodes& n) {
         // Leaf 5 is a key-package leaf; re-signed, only the duplicate remains.
         LeafNode& l = leaf_at(n, 5);
         // The key is copied from parent node 1, so encryption keys have to be unique across
         // leaves and parents together.
         l.encryption_key = parent_at(n, 1).encryption_key;
         // Without a new signature the changed key would also break the leaf's signature and give
         // a second reason for refusal.
         ASSERT_TRUE(sign_leaf_node(l, group_.members[5].signer).has_value());
       },
       ValidationError::DuplicateEncryptionKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_tampered(c.tamper);
    // Stops before error() is read, which would be invalid on a successful result.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected) << validation_error_name(result.error());
  }
}

TEST_F(TreeValidationTest, HashGroupAndTimeAreChecked) {
  TreeCheck check = check_for(group_.tree);
  // The tree is left alone here; the wrong value is the hash the caller expects.
  check.expected_tree_hash[0] ^= 1;
  EXPECT_EQ(validate_tree(group_.tree, check).error(), ValidationError::TreeHashMismatch);

  // Commit leaves are bound to the group id.
  check = check_for(group_.tree);
  // One extra byte makes a different group id, so signatures that cover the id no longer verify.
  check.group_id.push_back(0);
  EXPECT_EQ(validate_tree(group_.tree, check).error(), ValidationError::BadSignature);

  // Key-package leaves are checked against `now` only when it is given.
  check = check_for(group_.tree);
  check.now = testing::kNow;
  EXPECT_TRUE(validate_tree(group_.tree, check).has_value());
  // The leaves are current at kNow, and 7200 later their lifetime has run out.
  check.now = testing::kNow + 7200;
  EXPECT_EQ(validate_tree(group_.tree, check).error(), ValidationError::LifetimeNotCurrent);
}

TEST(TreeMembers, SharedSignatureKeyIsRefused) {
  const testing::TestMember alice = testing::make_member("alice");
  // Passing a signer makes the new member share alice's signature key, while its encryption key is
  // its own. That leaves the signature key as the duplicate to report.
  const testing::TestMember twin = testing::make_member("alice again", &alice.signer);
  RatchetTree tree(alice.leaf);
  ASSERT_TRUE(tree.add_leaf(twin.leaf).has_value());
  TreeCheck check;
  check.expected_tree_hash = tree.tree_hash().value_or(Bytes{});
  EXPECT_EQ(validate_tree(tree, check).error(), ValidationError::DuplicateSignatureKey);
}

TEST(TreeMembers, JoiningLeafAgainstMembers) {
  const testing::TestMember alice = testing::make_member("alice");
  const RatchetTree tree(alice.leaf);

  const testing::TestMember bob = testing::make_member("bob");
  // Passing no index means the leaf is a newcomer, to be compared with each member; an index names
  // the leaf it is going to replace.
  EXPECT_TRUE(validate_leaf_in_tree(tree, bob.leaf, std::nullopt).has_value());

  const testing::TestMember twin = testing::make_member("twin", &alice.signer);
  EXPECT_EQ(validate_leaf_in_tree(tree, twin.leaf, std::nullopt).error(),
            ValidationError::DuplicateSignatureKey);
  // The same member replacing its leaf may keep its signature key, not its encryption key.
  EXPECT_TRUE(validate_leaf_in_tree(tree, twin.leaf, LeafIndex{0}).has_value());
  // Offering the same leaf again repeats its encryption key, which a replacement has to renew.
  EXPECT_EQ(validate_leaf_in_tree(tree, alice.leaf, LeafIndex{0}).error(),
            ValidationError::DuplicateEncryptionKey);

  // These altered copies are not signed again. The expected errors come from comparing the leaf
  // with the tree, not from its signature.
  LeafNode reused = bob.leaf;
  reused.encryption_key = alice.leaf.encryption_key;
  EXPECT_EQ(validate_leaf_in_tree(tree, reused, std::nullopt).error(),
            ValidationError::DuplicateEncryptionKey);

  // A credential type the member does not support, or a newcomer that does not support basic.
  LeafNode x509 = bob.leaf;
  x509.credential.value = X509Credential{};
  // The newcomer lists X.509 as supported, so the remaining gap is on alice's side.
  x509.capabilities.credentials.push_back(CredentialType::X509);
  EXPECT_EQ(validate_leaf_in_tree(tree, x509, std::nullopt).error(),
            ValidationError::CredentialNotShared);
  LeafNode narrow = bob.leaf;
  // Assigning the list instead of adding to it removes basic, the type that the existing member's
  // credential uses.
  narrow.capabilities.credentials = {static_cast<CredentialType>(0x7A7A)};
  EXPECT_EQ(validate_leaf_in_tree(tree, narrow, std::nullopt).error(),
            ValidationError::CredentialNotShared);
}

}  // namespace
}  // namespace tovir::mls
