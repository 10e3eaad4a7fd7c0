#include "mls/tree_math.hpp"

#include <bit>

namespace tovir::mls {

namespace {
bool in_tree(NodeIndex node, std::uint32_t n_leaves) noexcept {
  return is_valid_leaf_count(n_leaves) && node.value < node_width(n_leaves);
}
}  // namespace

std::uint32_t level(NodeIndex node) noexcept {
  return static_cast<std::uint32_t>(std::countr_one(node.value));
}

std::uint32_t node_width(std::uint32_t n_leaves) noexcept {
  if (n_leaves == 0) return 0;
  return 2 * (n_leaves - 1) + 1;
}

NodeIndex root(std::uint32_t n_leaves) noexcept {
  // The largest power of two not above the width, minus one.
  const std::uint32_t width = node_width(n_leaves);
  if (width == 0) return NodeIndex{0};
  return NodeIndex{std::bit_floor(width) - 1};
}

std::optional<NodeIndex> left(NodeIndex node) noexcept {
  const std::uint32_t k = level(node);
  if (k == 0) return std::nullopt;
  return NodeIndex{node.value ^ (std::uint32_t{1} << (k - 1))};
}

std::optional<NodeIndex> right(NodeIndex node) noexcept {
  const std::uint32_t k = level(node);
  if (k == 0) return std::nullopt;
  return NodeIndex{node.value ^ (std::uint32_t{3} << (k - 1))};
}

std::optional<NodeIndex> parent(NodeIndex node, std::uint32_t n_leaves) noexcept {
  if (!in_tree(node, n_leaves) || node == root(n_leaves)) return std::nullopt;
  // Set the bit at the node's level and clear the one above it when the node is a right child.
  const std::uint32_t k = level(node);
  const std::uint32_t b = (node.value >> (k + 1)) & 1;
  return NodeIndex{(node.value | (std::uint32_t{1} << k)) ^ (b << (k + 1))};
}

std::optional<NodeIndex> sibling(NodeIndex node, std::uint32_t n_leaves) noexcept {
  const auto p = parent(node, n_leaves);
  if (!p) return std::nullopt;
  return node < *p ? right(*p) : left(*p);
}

std::vector<NodeIndex> direct_path(NodeIndex node, std::uint32_t n_leaves) {
  std::vector<NodeIndex> path;
  for (auto p = parent(node, n_leaves); p; p = parent(*p, n_leaves)) path.push_back(*p);
  return path;
}

std::vector<NodeIndex> copath(NodeIndex node, std::uint32_t n_leaves) {
  std::vector<NodeIndex> out;
  for (auto n = std::optional<NodeIndex>(node); n && *n != root(n_leaves);
       n = parent(*n, n_leaves)) {
    const auto s = sibling(*n, n_leaves);
    if (!s) break;
    out.push_back(*s);
  }
  return out;
}

NodeIndex common_ancestor(NodeIndex a, NodeIndex b) noexcept {
  // 64-bit arithmetic: a level can be 32, and shifting a 32-bit value by 33 is undefined.
  const std::uint64_t av = a.value;
  const std::uint64_t bv = b.value;
  // When one node is an ancestor of the other (or they are equal), the higher one is the answer:
  // it covers the index range of the other.
  const std::uint64_t la = level(a) + 1;
  const std::uint64_t lb = level(b) + 1;
  if (la <= lb && (av >> lb) == (bv >> lb)) return b;
  if (lb <= la && (av >> la) == (bv >> la)) return a;
  // Otherwise strip low bits until the prefixes agree; the ancestor is that prefix followed by
  // a zero bit and ones.
  std::uint64_t x = av;
  std::uint64_t y = bv;
  std::uint64_t k = 0;
  while (x != y) {
    x >>= 1;
    y >>= 1;
    ++k;
  }
  return NodeIndex{static_cast<std::uint32_t>((x << k) + (std::uint64_t{1} << (k - 1)) - 1)};
}

}  // namespace tovir::mls
