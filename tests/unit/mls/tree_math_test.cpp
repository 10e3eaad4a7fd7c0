#include "mls/tree_math.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "unit/mls/vectors.hpp"

namespace tovir::mls {
namespace {

// A vector entry is either null (no such relation) or the node index.
std::optional<NodeIndex> expected_node(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  return NodeIndex{value.get<std::uint32_t>()};
}

TEST(TreeMathVectors, TreeMath) {
  const std::string file = "mls/tree-math.json";
  const auto doc = testing::load_vectors(file);
  ASSERT_FALSE(doc.empty());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    SCOPED_TRACE(file + " entry " + std::to_string(i));
    const auto& e = doc[i];
    const auto n = e["n_leaves"].get<std::uint32_t>();
    ASSERT_TRUE(is_valid_leaf_count(n));
    EXPECT_EQ(node_width(n), e["n_nodes"].get<std::uint32_t>());
    EXPECT_EQ(root(n).value, e["root"].get<std::uint32_t>());
    ASSERT_EQ(e["left"].size(), node_width(n));
    for (std::uint32_t x = 0; x < node_width(n); ++x) {
      SCOPED_TRACE("node " + std::to_string(x));
      const NodeIndex node{x};
      EXPECT_EQ(left(node), expected_node(e["left"][x]));
      EXPECT_EQ(right(node), expected_node(e["right"][x]));
      EXPECT_EQ(parent(node, n), expected_node(e["parent"][x]));
      EXPECT_EQ(sibling(node, n), expected_node(e["sibling"][x]));
    }
  }
}

// The direct path, copath and common ancestor against their definitions, for every node (pair)
// of trees up to 32 leaves.
TEST(TreeMath, PathsAndCommonAncestorFollowTheirDefinitions) {
  for (std::uint32_t n = 1; n <= 32; n *= 2) {
    SCOPED_TRACE("leaves " + std::to_string(n));
    for (std::uint32_t x = 0; x < node_width(n); ++x) {
      const NodeIndex node{x};
      const auto path = direct_path(node, n);
      // Each step is the parent of the one before, and the path ends at the root.
      NodeIndex below = node;
      for (NodeIndex p : path) {
        EXPECT_EQ(parent(below, n), p);
        below = p;
      }
      EXPECT_EQ(below, root(n));
      // The copath holds the sibling of the node and of every path node under the root.
      const auto co = copath(node, n);
      ASSERT_EQ(co.size(), path.size());
      below = node;
      for (std::size_t k = 0; k < co.size(); ++k) {
        EXPECT_EQ(sibling(below, n), co[k]);
        below = path[k];
      }
    }
    for (std::uint32_t a = 0; a < node_width(n); ++a) {
      for (std::uint32_t b = 0; b < node_width(n); ++b) {
        // The lowest node on both "node plus direct path" lists.
        auto with_self = [n](std::uint32_t x) {
          auto p = direct_path(NodeIndex{x}, n);
          p.insert(p.begin(), NodeIndex{x});
          return p;
        };
        const auto pa = with_self(a);
        const auto pb = with_self(b);
        const auto it = std::find_if(pa.begin(), pa.end(), [&](NodeIndex x) {
          return std::find(pb.begin(), pb.end(), x) != pb.end();
        });
        ASSERT_NE(it, pa.end());
        EXPECT_EQ(common_ancestor(NodeIndex{a}, NodeIndex{b}), *it) << a << " " << b;
      }
    }
  }
}

TEST(TreeMath, EdgeCases) {
  // One leaf: the leaf is the root and has no relations.
  EXPECT_EQ(root(1), NodeIndex{0});
  EXPECT_EQ(parent(NodeIndex{0}, 1), std::nullopt);
  EXPECT_TRUE(direct_path(NodeIndex{0}, 1).empty());
  EXPECT_TRUE(copath(NodeIndex{0}, 1).empty());
  // Nodes outside the tree and invalid leaf counts have no relations either.
  EXPECT_EQ(parent(NodeIndex{7}, 4), std::nullopt);
  EXPECT_EQ(sibling(NodeIndex{9}, 4), std::nullopt);
  EXPECT_EQ(parent(NodeIndex{0}, 3), std::nullopt);
  EXPECT_TRUE(direct_path(NodeIndex{8}, 4).empty());
  EXPECT_FALSE(is_valid_leaf_count(0));
  EXPECT_FALSE(is_valid_leaf_count(6));
  EXPECT_TRUE(is_valid_leaf_count(kMaxLeafCount));
  // The largest tree: the root and a leaf at the far right.
  EXPECT_EQ(root(kMaxLeafCount), NodeIndex{kMaxLeafCount - 1});
  const NodeIndex last = to_node(LeafIndex{kMaxLeafCount - 1});
  EXPECT_EQ(direct_path(last, kMaxLeafCount).size(), 31u);
  EXPECT_EQ(common_ancestor(NodeIndex{0}, last), root(kMaxLeafCount));
  // Leaf and node index conversions.
  EXPECT_EQ(to_node(LeafIndex{3}), NodeIndex{6});
  EXPECT_EQ(to_leaf(NodeIndex{6}), LeafIndex{3});
  EXPECT_EQ(to_leaf(NodeIndex{5}), std::nullopt);
}

}  // namespace
}  // namespace tovir::mls
