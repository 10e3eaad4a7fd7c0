#pragma once
// Index arithmetic of the array representation of a complete binary tree: leaves sit at even
// node indices (leaf i at node 2i), parents at odd ones, and a tree with n leaves has
// 2n - 1 nodes. The leaf count of an MLS tree is always a power of two, so every function that
// takes a leaf count requires one (node_width and root accept any count).
//
// Functions return std::nullopt where a relation does not exist: a leaf has no children, the
// root has no parent or sibling, and a node outside the tree has none of them.

#include <cstdint>
#include <optional>
#include <vector>

namespace tovir::mls {

/// The position of a member among the leaves (0, 1, 2, ...).
struct LeafIndex {
  std::uint32_t value = 0;
  friend constexpr auto operator<=>(LeafIndex, LeafIndex) = default;
};

/// The position of a node in the array representation.
struct NodeIndex {
  std::uint32_t value = 0;
  friend constexpr auto operator<=>(NodeIndex, NodeIndex) = default;
};

/// The largest leaf count whose node count still fits a NodeIndex.
inline constexpr std::uint32_t kMaxLeafCount = std::uint32_t{1} << 31;

constexpr NodeIndex to_node(LeafIndex leaf) noexcept { return NodeIndex{leaf.value * 2}; }
constexpr bool is_leaf(NodeIndex node) noexcept { return (node.value & 1) == 0; }
/// The leaf at `node`; nullopt when it is a parent node.
constexpr std::optional<LeafIndex> to_leaf(NodeIndex node) noexcept {
  if (!is_leaf(node)) return std::nullopt;
  return LeafIndex{node.value / 2};
}

/// True when `n_leaves` is a power of two (the only valid leaf counts).
constexpr bool is_valid_leaf_count(std::uint32_t n_leaves) noexcept {
  return n_leaves != 0 && n_leaves <= kMaxLeafCount && (n_leaves & (n_leaves - 1)) == 0;
}

/// Height above the leaves: 0 for a leaf, the number of trailing one bits for a parent.
std::uint32_t level(NodeIndex node) noexcept;
/// Nodes in a tree of `n_leaves` leaves: 2n - 1 (0 for no leaves).
std::uint32_t node_width(std::uint32_t n_leaves) noexcept;
/// The root of a tree of `n_leaves` leaves (n_leaves >= 1).
NodeIndex root(std::uint32_t n_leaves) noexcept;

std::optional<NodeIndex> left(NodeIndex node) noexcept;
std::optional<NodeIndex> right(NodeIndex node) noexcept;
std::optional<NodeIndex> parent(NodeIndex node, std::uint32_t n_leaves) noexcept;
std::optional<NodeIndex> sibling(NodeIndex node, std::uint32_t n_leaves) noexcept;

/// The ancestors of `node` from its parent up to the root (empty for the root). Empty as well
/// when `node` lies outside the tree or the leaf count is invalid.
std::vector<NodeIndex> direct_path(NodeIndex node, std::uint32_t n_leaves);
/// The siblings of `node` and of each node of its direct path except the root, from the bottom
/// up. Same length as the direct path.
std::vector<NodeIndex> copath(NodeIndex node, std::uint32_t n_leaves);
/// The lowest node that is `a`, `b`, or an ancestor of both.
NodeIndex common_ancestor(NodeIndex a, NodeIndex b) noexcept;

}  // namespace tovir::mls
