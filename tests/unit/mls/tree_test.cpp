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

using test::hex;
using test::hex_of;

std::string text(const nlohmann::json& value) { return value.get<std::string>(); }

std::vector<std::uint32_t> indices(const std::vector<NodeIndex>& nodes) {
  std::vector<std::uint32_t> out;
  for (const NodeIndex n : nodes) out.push_back(n.value);
  return out;
}

// --- Published vectors -------------------------------------------------------------------------

TEST(TreeVectors, TreeValidation) {
  const std::string file = "mls/tree-validation.json";
  const auto doc = test::load_vectors(file);
  ASSERT_FALSE(doc.empty());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    SCOPED_TRACE(file + " entry " + std::to_string(i));
    const auto& e = doc[i];
    ASSERT_EQ(e["cipher_suite"].get<int>(), kCipherSuiteId);
    const Bytes encoded = hex(e["tree"]);
    const auto tree = RatchetTree::decode(encoded);
    ASSERT_TRUE(tree.has_value()) << error_name(tree.error());
    EXPECT_EQ(tree->encode().value_or(Bytes{}), encoded);

    const auto& resolutions = e["resolutions"];
    const auto& hashes = e["tree_hashes"];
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
    check.expected_tree_hash = hex(hashes[root(tree->leaf_count()).value]);
    check.group_id = group_id;
    const auto valid = validate_tree(*tree, check);
    EXPECT_TRUE(valid.has_value()) << validation_error_name(valid.error());
  }
}

TEST(TreeVectors, TreeOperations) {
  const std::string file = "mls/tree-operations.json";
  const auto doc = test::load_vectors(file);
  ASSERT_FALSE(doc.empty());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    SCOPED_TRACE(file + " entry " + std::to_string(i));
    const auto& e = doc[i];
    auto tree = RatchetTree::decode(hex(e["tree_before"]));
    ASSERT_TRUE(tree.has_value()) << error_name(tree.error());
    EXPECT_EQ(hex_of(tree->tree_hash().value_or(Bytes{})), text(e["tree_hash_before"]));

    const auto proposal = tls::decode<Proposal>(hex(e["proposal"]));
    ASSERT_TRUE(proposal.has_value());
    const LeafIndex sender{e["proposal_sender"].get<std::uint32_t>()};
    Status applied;
    if (const auto* add = std::get_if<Add>(&proposal->value)) {
      const auto at = tree->add_leaf(add->key_package.leaf_node);
      applied = at ? Status{} : Status{fail(at.error())};
    } else if (const auto* update = std::get_if<Update>(&proposal->value)) {
      applied = tree->update_leaf(sender, update->leaf_node);
    } else if (const auto* remove = std::get_if<Remove>(&proposal->value)) {
      applied = tree->remove_leaf(LeafIndex{remove->removed});
    } else {
      FAIL() << "unexpected proposal type";
    }
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(hex_of(tree->encode().value_or(Bytes{})), text(e["tree_after"]));
    EXPECT_EQ(hex_of(tree->tree_hash().value_or(Bytes{})), text(e["tree_hash_after"]));
  }
}

}  // namespace
}  // namespace tovir::mls
