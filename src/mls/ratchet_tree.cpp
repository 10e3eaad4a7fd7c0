/*
 * Keeps the ratchet tree as a flat array, leaves at even positions and parents at odd ones, with a
 * parallel cache of tree hashes in which an empty entry means not computed. Changes to members
 * pass through set_node, which clears the cached hashes from the changed node up to the root;
 * tree_hash later recomputes just those. Resolutions and filtered paths are derived from the array
 * on demand, and the parent hashes build on them and on the tree hashes. The validation functions
 * at the end read a finished tree and never change it.
 */
#include "mls/ratchet_tree.hpp"

#include <algorithm>

#include "mls/cipher_suite.hpp"
#include "mls/codec.hpp"

namespace tovir::mls {
namespace {

// node() returns a reference, so a position beyond the array needs a blank object that outlives
// the call.
const std::optional<Node> kBlank;

// The leaves under `index`, as an inclusive range of leaf indices. A node at level k spans
// 2^k - 1 node positions on either side of it.
struct LeafRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool contains(std::uint32_t leaf) const noexcept { return leaf >= first && leaf <= last; }
};
// Worked example: node 5 is at level 1, so the span is 1 and its leaves are (5 - 1) / 2 = 2 to (5
// + 1) / 2 = 3. Node 3 at level 2 has span 3 and covers leaves 0 to 3. A leaf has span 0 and
// covers only itself.
LeafRange leaves_under(NodeIndex index) noexcept {
  const std::uint32_t k = level(index);
  const std::uint64_t span = (std::uint64_t{1} << k) - 1;
  return {static_cast<std::uint32_t>((index.value - span) / 2),
          static_cast<std::uint32_t>((index.value + span) / 2)};
}

bool is_excluded(std::span<const LeafIndex> excluded, std::uint32_t leaf) noexcept {
  return std::any_of(excluded.begin(), excluded.end(),
                     [leaf](LeafIndex e) { return e.value == leaf; });
}

// The node holding leaf `leaf`, without the silent wrap of to_node for leaf indices beyond the
// largest tree (those come only from malformed unmerged-leaves lists).
std::optional<NodeIndex> leaf_node_index(std::uint32_t leaf) noexcept {
  if (leaf >= kMaxLeafCount) return std::nullopt;
  return to_node(LeafIndex{leaf});
}

// The node must be occupied by a leaf or a parent: once it is known not to be a parent, its leaf
// is dereferenced without a test.
const Bytes* parent_hash_field(const Node& node) noexcept {
  if (const ParentNode* p = node.parent()) return &p->parent_hash;
  if (const auto* commit = std::get_if<CommitSource>(&node.leaf()->source)) {
    return &commit->parent_hash;
  }
  return nullptr;  // key package and update leaves carry no parent hash
}

// struct { HPKEPublicKey encryption_key; opaque parent_hash<V>;
//          opaque original_sibling_tree_hash<V>; } ParentHashInput;
Expected<Bytes> hash_parent_hash_input(BytesView encryption_key, BytesView parent_hash,
                                       BytesView sibling_hash) {
  Bytes input;
  tls::Writer w(input);
  w.opaque(encryption_key);
  w.opaque(parent_hash);
  w.opaque(sibling_hash);
  if (!w.ok()) return fail(w.error());
  return hash(input);
}

// TreeHashInput for a leaf: node_type leaf, uint32 leaf_index, optional<LeafNode>.
Expected<Bytes> hash_leaf(std::uint32_t leaf_index, const LeafNode* leaf) {
  Bytes input;
  tls::Writer w(input);
  tls::write(w, NodeType::Leaf);
  w.u32(leaf_index);
  // The presence byte and the index are hashed for a blank leaf too, so blank leaves at different
  // positions have different hashes.
  w.u8(leaf != nullptr ? 1 : 0);
  if (leaf != nullptr) tls::write(w, *leaf);
  if (!w.ok()) return fail(w.error());
  return hash(input);
}

// TreeHashInput for a parent: node_type parent, optional<ParentNode>, left and right hashes.
Expected<Bytes> hash_parent(const ParentNode* parent, BytesView left_hash, BytesView right_hash) {
  Bytes input;
  tls::Writer w(input);
  tls::write(w, NodeType::Parent);
  // A blank parent still hashes both children, so a change below it reaches the root hash.
  w.u8(parent != nullptr ? 1 : 0);
  if (parent != nullptr) tls::write(w, *parent);
  w.opaque(left_hash);
  w.opaque(right_hash);
  if (!w.ok()) return fail(w.error());
  return hash(input);
}

}  // namespace

// --- Construction and encoding ---------------------------------------------------------------

RatchetTree::RatchetTree(LeafNode leaf) {
  // The array must have its one position before set_node indexes into it.
  resize(1);
  set_node(NodeIndex{0}, Node{std::move(leaf)});
}

// Accepts the compact form that nodes() produces, without trailing blanks, and pads it to a full
// tree. An empty list or one ending in a blank is refused, so a given tree has only one accepted
// list.
Expected<RatchetTree> RatchetTree::from_nodes(RatchetTreeNodes nodes) {
  if (nodes.empty() || !nodes.back().has_value()) return fail(Error::InvalidValue);
  // Checked before the doubling below, which bounds how far `leaves` can grow.
  if (nodes.size() > node_width(kMaxLeafCount)) return fail(Error::TooLarge);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]) continue;
    // Later code relies on this parity: a non-blank node at an odd position is dereferenced as a
    // parent without a further test.
    const bool leaf_position = i % 2 == 0;
    if (leaf_position != (nodes[i]->leaf() != nullptr)) return fail(Error::InvalidValue);
  }
  // Finds the smallest power of two whose width holds the list. Five nodes need four leaves, since
  // widths go 1, 3, 7; the last two positions are then filled with blanks.
  std::uint32_t leaves = 1;
  while (node_width(leaves) < nodes.size()) leaves *= 2;

  RatchetTree tree;
  tree.nodes_ = std::move(nodes);
  tree.nodes_.resize(node_width(leaves));
  tree.hash_cache_.assign(tree.nodes_.size(), Bytes{});
  return tree;
}

Expected<RatchetTree> RatchetTree::decode(BytesView data) {
  auto nodes = tls::decode<RatchetTreeNodes>(data);
  if (!nodes) return fail(nodes.error());
  return from_nodes(std::move(*nodes));
}

// Drops the trailing blanks that from_nodes would refuse and later restores. A tree that is blank
// throughout gives an empty list.
RatchetTreeNodes RatchetTree::nodes() const {
  std::size_t end = nodes_.size();
  while (end > 0 && !nodes_[end - 1]) --end;
  return RatchetTreeNodes(nodes_.begin(), nodes_.begin() + static_cast<std::ptrdiff_t>(end));
}

Expected<Bytes> RatchetTree::encode() const { return tls::encode(nodes()); }

// --- Access ----------------------------------------------------------------------------------

std::uint32_t RatchetTree::leaf_count() const noexcept {
  // An array of 7 nodes has (7 + 1) / 2 = 4 leaves, and an empty array gives 0 by integer
  // division.
  return static_cast<std::uint32_t>((nodes_.size() + 1) / 2);
}

const std::optional<Node>& RatchetTree::node(NodeIndex index) const noexcept {
  return index.value < nodes_.size() ? nodes_[index.value] : kBlank;
}

const LeafNode* RatchetTree::leaf(LeafIndex index) const noexcept {
  // The range is tested before to_node, which wraps silently for very large leaf indices.
  if (index.value >= leaf_count()) return nullptr;
  const auto& n = nodes_[to_node(index).value];
  return n ? n->leaf() : nullptr;
}

const ParentNode* RatchetTree::parent(NodeIndex index) const noexcept {
  const auto& n = node(index);
  return n ? n->parent() : nullptr;
}

const Bytes* RatchetTree::encryption_key(NodeIndex index) const noexcept {
  const auto& n = node(index);
  if (!n) return nullptr;
  if (const LeafNode* l = n->leaf()) return &l->encryption_key;
  return &n->parent()->encryption_key;
}

std::vector<LeafIndex> RatchetTree::members() const {
  std::vector<LeafIndex> out;
  for (std::uint32_t i = 0; i < leaf_count(); ++i) {
    if (leaf(LeafIndex{i}) != nullptr) out.push_back(LeafIndex{i});
  }
  return out;
}

// --- Evolution -------------------------------------------------------------------------------

void RatchetTree::set_node(NodeIndex index, std::optional<Node> value) {
  // The index is not checked here, so callers must pass a position inside the array.
  nodes_[index.value] = std::move(value);
  invalidate(index);
}

// Every ancestor's hash covers this node, so the walk goes up to the root. In a four-leaf tree,
// changing node 0 clears entries 0, 1 and 3 and keeps node 5's subtree cached.
void RatchetTree::invalidate(NodeIndex index) {
  const std::uint32_t leaves = leaf_count();
  std::optional<NodeIndex> at = index;
  while (at) {
    hash_cache_[at->value].clear();
    // The qualified name is needed because the member function parent() hides the free one.
    at = mls::parent(*at, leaves);
  }
}

void RatchetTree::resize(std::uint32_t leaves) {
  // Nodes that stay keep their subtrees (growing adds a right half under a new root; shrinking
  // drops one), so their cached hashes stay valid; new positions start uncomputed.
  nodes_.resize(node_width(leaves));
  hash_cache_.resize(nodes_.size());
  if (!nodes_.empty()) hash_cache_[root(leaves).value].clear();
}

// Halves the tree while its right half has no member. With eight leaves and members 0, 1 and 2,
// leaves 4 to 7 are dropped; then leaf 2 lies in the right half of the remaining four, so the tree
// stays at four. It never goes below one leaf, even when that leaf is blank.
void RatchetTree::truncate() {
  std::uint32_t leaves = leaf_count();
  while (leaves > 1) {
    const std::uint32_t half = leaves / 2;
    bool right_has_member = false;
    for (std::uint32_t i = half; i < leaves && !right_has_member; ++i) {
      right_has_member = leaf(LeafIndex{i}) != nullptr;
    }
    if (right_has_member) break;
    leaves = half;
    resize(leaves);
  }
}

// Takes the leftmost blank leaf, and doubles the tree only when there is none. At the maximum size
// it fails before anything is changed.
Expected<LeafIndex> RatchetTree::add_leaf(LeafNode new_leaf) {
  std::uint32_t index = 0;
  while (index < leaf_count() && leaf(LeafIndex{index}) != nullptr) ++index;
  if (index == leaf_count()) {
    if (leaf_count() >= kMaxLeafCount) return fail(Error::TooLarge);
    resize(empty() ? 1 : leaf_count() * 2);
  }

  const NodeIndex at = to_node(LeafIndex{index});
  // Occupied parents above the new leaf were set without it, so it does not know their private
  // keys. Listing it as unmerged makes resolve() name the leaf beside the parent, so that it is
  // still reached.
  for (const NodeIndex p : direct_path(at, leaf_count())) {
    auto& n = nodes_[p.value];
    if (!n) continue;
    auto& unmerged = n->parent()->unmerged_leaves;
    // Inserting at the upper bound keeps the list ascending, which check_unmerged_leaves demands.
    unmerged.insert(std::upper_bound(unmerged.begin(), unmerged.end(), index), index);
  }
  set_node(at, Node{std::move(new_leaf)});  // also drops the cached hashes of the direct path
  return LeafIndex{index};
}

// Replaces an occupied leaf and blanks all parents above it, since their keys were shared with the
// holder of the old leaf. A blank or out-of-range leaf is InvalidState.
Expected<void> RatchetTree::update_leaf(LeafIndex index, LeafNode new_leaf) {
  if (leaf(index) == nullptr) return fail(Error::InvalidState);
  set_node(to_node(index), Node{std::move(new_leaf)});
  blank_direct_path(index);
  return {};
}

Expected<void> RatchetTree::remove_leaf(LeafIndex index) {
  if (leaf(index) == nullptr) return fail(Error::InvalidState);
  set_node(to_node(index), std::nullopt);
  // The path has to be blanked before truncate(), which may drop the very positions that `index`
  // and its ancestors occupy.
  blank_direct_path(index);
  truncate();
  return {};
}

void RatchetTree::blank_direct_path(LeafIndex index) {
  if (index.value >= leaf_count()) return;
  for (const NodeIndex p : direct_path(to_node(index), leaf_count())) {
    // Parents that are already blank are left alone, which also keeps their cached hashes.
    if (nodes_[p.value]) set_node(p, std::nullopt);
  }
}

// Unlike update_leaf, this leaves the parents above as they are and also fills a blank leaf.
// Setting the path's parents and their hashes is left to the caller.
Expected<void> RatchetTree::set_leaf(LeafIndex index, LeafNode new_leaf) {
  if (index.value >= leaf_count()) return fail(Error::InvalidState);
  set_node(to_node(index), Node{std::move(new_leaf)});
  return {};
}

Expected<void> RatchetTree::set_parent(NodeIndex index, std::optional<ParentNode> value) {
  // Refusing even positions keeps the rule that parents sit only at odd ones.
  if (index.value >= nodes_.size() || is_leaf(index)) return fail(Error::InvalidState);
  if (value) set_node(index, Node{std::move(*value)});
  else set_node(index, std::nullopt);
  return {};
}

// --- Structure -------------------------------------------------------------------------------

void RatchetTree::resolve(NodeIndex index, std::span<const LeafIndex> excluded,
                          std::vector<NodeIndex>& out) const {
  // Collects the nodes whose keys together reach every member under `index`, appending to `out`:
  // an occupied node stands for its subtree together with its unmerged leaves, and a blank parent
  // is replaced by the resolutions of its children, left before right.
  const auto& n = node(index);
  if (n) {
    if (n->leaf() != nullptr) {
      // A leaf at node position 6 has leaf index 6 / 2 = 3, the numbering that `excluded` uses.
      if (!is_excluded(excluded, index.value / 2)) out.push_back(index);
      return;
    }
    // An occupied parent is added whatever `excluded` holds; exclusion applies to leaves only.
    out.push_back(index);
    for (const std::uint32_t u : n->parent()->unmerged_leaves) {
      const auto at = leaf_node_index(u);
      if (at && !is_excluded(excluded, u)) out.push_back(*at);
    }
    return;
  }
  // A blank leaf contributes nothing. The test also guards the dereferences below, which need a
  // parent inside the array.
  if (is_leaf(index) || index.value >= nodes_.size()) return;
  resolve(*left(index), excluded, out);
  resolve(*right(index), excluded, out);
}

std::vector<NodeIndex> RatchetTree::resolution(NodeIndex index,
                                               std::span<const LeafIndex> excluded) const {
  std::vector<NodeIndex> out;
  resolve(index, excluded, out);
  return out;
}

// Lists, from the leaf upwards, the parents whose copath child has someone to encrypt to. In a
// four-leaf tree with members 0 and 2, leaf 0 has the path 1, 3 with copath 2, 5. Node 2 is blank
// and resolves to nothing, so only the step {3, 5} remains.
std::vector<PathStep> RatchetTree::filtered_direct_path(LeafIndex leaf_index) const {
  std::vector<PathStep> out;
  if (leaf_index.value >= leaf_count()) return out;
  const NodeIndex at = to_node(leaf_index);
  const auto path = direct_path(at, leaf_count());
  const auto co = copath(at, leaf_count());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (!resolution(co[i]).empty()) out.push_back({path[i], co[i]});
  }
  return out;
}

// --- Hashes ----------------------------------------------------------------------------------

Expected<Bytes> RatchetTree::tree_hash() const {
  if (empty()) return fail(Error::InvalidState);
  return tree_hash(root(leaf_count()));
}

// Returns the cached hash when there is one, otherwise hashes the children first and then this
// node, caching every level on the way. After a single change only the nodes on the path to the
// root are hashed again.
Expected<Bytes> RatchetTree::tree_hash(NodeIndex index) const {
  if (index.value >= nodes_.size()) return fail(Error::InvalidState);
  Bytes& cached = hash_cache_[index.value];
  if (!cached.empty()) return cached;

  const auto& n = nodes_[index.value];
  Expected<Bytes> computed;
  if (is_leaf(index)) {
    computed = hash_leaf(index.value / 2, n ? n->leaf() : nullptr);
  } else {
    const auto l = tree_hash(*left(index));
    if (!l) return l;
    const auto r = tree_hash(*right(index));
    if (!r) return r;
    computed = hash_parent(n ? n->parent() : nullptr, *l, *r);
  }
  // Only a successful result is stored, so a failed computation is tried again on the next call.
  if (computed) cached = *computed;
  return computed;
}

// Gives the hash the subtree would have if the `excluded` leaves were blank and missing from all
// unmerged lists. Subtrees without an excluded leaf take the ordinary cached hash; the altered
// hashes are never cached, because they hold for this one exclusion only.
Expected<Bytes> RatchetTree::tree_hash_excluding(NodeIndex index,
                                                 std::span<const LeafIndex> excluded) const {
  if (index.value >= nodes_.size()) return fail(Error::InvalidState);
  const LeafRange range = leaves_under(index);
  const bool touches = std::any_of(excluded.begin(), excluded.end(),
                                   [&range](LeafIndex e) { return range.contains(e.value); });
  if (!touches) return tree_hash(index);

  const auto& n = nodes_[index.value];
  if (is_leaf(index)) return hash_leaf(index.value / 2, nullptr);  // an excluded leaf is blank

  const auto l = tree_hash_excluding(*left(index), excluded);
  if (!l) return l;
  const auto r = tree_hash_excluding(*right(index), excluded);
  if (!r) return r;
  if (!n) return hash_parent(nullptr, *l, *r);
  // Trimmed on a copy, so the tree itself keeps its unmerged lists.
  ParentNode trimmed = *n->parent();
  std::erase_if(trimmed.unmerged_leaves,
                [excluded](std::uint32_t u) { return is_excluded(excluded, u); });
  return hash_parent(&trimmed, *l, *r);
}

// Hashes the parent's key, its own parent hash and the tree hash of the child on the other side of
// the path. Leaves unmerged at this parent were added after it was set, so they are excluded to
// recover the sibling's hash as it was then. A blank parent is InvalidState.
Expected<Bytes> RatchetTree::parent_hash(NodeIndex parent_index, NodeIndex copath_child) const {
  const ParentNode* p = parent(parent_index);
  if (p == nullptr) return fail(Error::InvalidState);
  std::vector<LeafIndex> unmerged;
  unmerged.reserve(p->unmerged_leaves.size());
  for (const std::uint32_t u : p->unmerged_leaves) unmerged.push_back(LeafIndex{u});
  const auto sibling_hash = tree_hash_excluding(copath_child, unmerged);
  if (!sibling_hash) return sibling_hash;
  return hash_parent_hash_input(p->encryption_key, p->parent_hash, *sibling_hash);
}

// Fills in the parent hashes along the filtered path and returns the one that belongs in the leaf.
// The path's parents must be set already: a blank one is InvalidState, with the nodes above it
// already changed.
Expected<Bytes> RatchetTree::update_parent_hashes(LeafIndex leaf_index) {
  const auto path = filtered_direct_path(leaf_index);
  Bytes above;  // the root's parent hash is empty
  // Runs from the root down because each parent hash covers the parent hash of the node above. For
  // leaf 0 in a full four-leaf tree, node 3 gets the empty value, node 1 gets the hash of node 3,
  // and the hash of node 1 is returned.
  for (auto step = path.rbegin(); step != path.rend(); ++step) {
    auto& n = nodes_[step->node.value];
    if (!n) return fail(Error::InvalidState);
    n->parent()->parent_hash = above;
    // The field is written in place and not through set_node, so the cached hashes have to be
    // dropped here.
    invalidate(step->node);
    auto h = parent_hash(step->node, step->copath_child);
    if (!h) return h;
    above = std::move(*h);
  }
  return above;
}

// A descendant D links to parent P when D lies in the resolution of P's child C, D's parent
// hash is P's parent hash with copath child S (C's sibling), and the rest of C's resolution is
// exactly P's unmerged leaves under C: D and P were then set by the same update path and were
// neighbours on it.
bool RatchetTree::parent_hash_covered(NodeIndex parent_index) const {
  const ParentNode* p = parent(parent_index);
  const NodeIndex children[2] = {*left(parent_index), *right(parent_index)};
  int links = 0;
  for (int side = 0; side < 2; ++side) {
    const NodeIndex child = children[side];
    const NodeIndex sibling = children[1 - side];
    const auto expected = parent_hash(parent_index, sibling);
    // For a blank parent `p` is null, and parent_hash then fails, so this return also keeps the
    // loop below from reading through it.
    if (!expected) return false;

    const LeafRange range = leaves_under(child);
    std::vector<NodeIndex> unmerged_below;
    for (const std::uint32_t u : p->unmerged_leaves) {
      if (range.contains(u)) unmerged_below.push_back(to_node(LeafIndex{u}));
    }
    // Both lists are compared as sets; sorting removes the difference between resolution order and
    // leaf order.
    std::sort(unmerged_below.begin(), unmerged_below.end());

    const auto res = resolution(child);
    for (const NodeIndex d : res) {
      if (!node(d)) continue;  // an unmerged entry naming a blank leaf links nothing
      const Bytes* field = parent_hash_field(*node(d));
      if (field == nullptr || *field != *expected) continue;
      std::vector<NodeIndex> rest;
      for (const NodeIndex other : res) {
        if (other != d) rest.push_back(other);
      }
      std::sort(rest.begin(), rest.end());
      if (rest == unmerged_below) ++links;
    }
  }
  // Exactly one link is required over both sides: none means no update path accounts for this
  // parent, and more than one is refused as ambiguous. If leaf 0 set nodes 1 and 3 in a four-leaf
  // tree and nobody was added since, node 1 is the single link of node 3.
  return links == 1;
}

bool RatchetTree::parent_hashes_valid() const {
  // Odd positions are the parents. Blank ones carry no parent hash and are skipped, so a tree with
  // no occupied parent passes.
  for (std::uint32_t i = 1; i < nodes_.size(); i += 2) {
    if (nodes_[i] && !parent_hash_covered(NodeIndex{i})) return false;
  }
  return true;
}

// --- Lookup ----------------------------------------------------------------------------------

std::optional<LeafIndex> RatchetTree::find_leaf_by_signature_key(BytesView key) const {
  for (std::uint32_t i = 0; i < leaf_count(); ++i) {
    const LeafNode* l = leaf(LeafIndex{i});
    if (l != nullptr && equal(l->signature_key, key)) return LeafIndex{i};
  }
  return std::nullopt;
}

std::optional<LeafIndex> RatchetTree::find_leaf_by_encryption_key(BytesView key) const {
  for (std::uint32_t i = 0; i < leaf_count(); ++i) {
    const LeafNode* l = leaf(LeafIndex{i});
    if (l != nullptr && equal(l->encryption_key, key)) return LeafIndex{i};
  }
  return std::nullopt;
}

// Searches parents as well as leaves, so it also finds keys that find_leaf_by_encryption_key does
// not.
std::optional<NodeIndex> RatchetTree::find_node_by_encryption_key(BytesView key) const {
  for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
    const Bytes* k = encryption_key(NodeIndex{i});
    if (k != nullptr && equal(*k, key)) return NodeIndex{i};
  }
  return std::nullopt;
}

// --- Validation ------------------------------------------------------------------------------

ValidationStatus validate_leaf_in_tree(const RatchetTree& tree, const LeafNode& new_leaf,
                                       std::optional<LeafIndex> replacing) {
  // Compares a leaf about to be added, or to take the place of `replacing`, with the members
  // already there. The replaced member is left out of the credential and signature key tests, so
  // an update may keep its signature key.
  const CredentialType type = new_leaf.credential.type();
  for (const LeafIndex m : tree.members()) {
    const LeafNode& member = *tree.leaf(m);
    const bool replaced = replacing && *replacing == m;
    if (!replaced) {
      const auto& theirs = member.capabilities.credentials;
      const auto& ours = new_leaf.capabilities.credentials;
      // Support has to hold in both directions: each member must list the new leaf's credential
      // type, and the new leaf must list theirs.
      if (std::find(theirs.begin(), theirs.end(), type) == theirs.end() ||
          std::find(ours.begin(), ours.end(), member.credential.type()) == ours.end()) {
        return std::unexpected(ValidationError::CredentialNotShared);
      }
      if (member.signature_key == new_leaf.signature_key) {
        return std::unexpected(ValidationError::DuplicateSignatureKey);
      }
    }
  }
  // This search covers the whole tree, including the leaf being replaced, so an update that keeps
  // its old encryption key is refused.
  if (tree.find_node_by_encryption_key(new_leaf.encryption_key)) {
    return std::unexpected(ValidationError::DuplicateEncryptionKey);
  }
  return {};
}

namespace {

ValidationStatus check_unmerged_leaves(const RatchetTree& tree) {
  const std::uint32_t leaves = tree.leaf_count();
  for (std::uint32_t i = 1; i < tree.width(); i += 2) {
    const ParentNode* p = tree.parent(NodeIndex{i});
    if (p == nullptr) continue;
    const LeafRange range = leaves_under(NodeIndex{i});
    const auto& unmerged = p->unmerged_leaves;
    for (std::size_t k = 0; k < unmerged.size(); ++k) {
      const std::uint32_t u = unmerged[k];
      // Strictly ascending order also rules out duplicates. The range test comes before the lookup
      // and before to_node below, so both get an index inside the tree.
      if ((k > 0 && unmerged[k - 1] >= u) || !range.contains(u) ||
          tree.leaf(LeafIndex{u}) == nullptr) {
        return std::unexpected(ValidationError::BadUnmergedLeaves);
      }
      // Every non-blank node between the leaf and this parent must list it as well.
      for (const NodeIndex between : direct_path(to_node(LeafIndex{u}), leaves)) {
        // The path climbs from the leaf, so stopping at this parent leaves just the nodes in
        // between. For leaf 0 unmerged at node 3, only node 1 is examined: if occupied, it must
        // list leaf 0 too.
        if (between == NodeIndex{i}) break;
        const ParentNode* b = tree.parent(between);
        if (b != nullptr && std::find(b->unmerged_leaves.begin(), b->unmerged_leaves.end(), u) ==
                                b->unmerged_leaves.end()) {
          return std::unexpected(ValidationError::BadUnmergedLeaves);
        }
      }
    }
  }
  return {};
}

// Validates each leaf by itself first, then the rules that hold between members: shared credential
// types and unique keys.
ValidationStatus check_members(const RatchetTree& tree, const TreeCheck& check) {
  const auto members = tree.members();
  std::vector<CredentialType> in_use;
  for (const LeafIndex m : members) {
    const LeafNode& l = *tree.leaf(m);
    LeafNodeCheck leaf_check;
    // Each leaf is checked against this group's id and the position where it was found.
    leaf_check.binding = {check.group_id, m};
    leaf_check.now = check.now;
    leaf_check.group_extensions = check.group_extensions;
    // The flag needs equality of the whole leaf, not just of its key or signature; without a
    // `trusted_leaf` it stays false.
    leaf_check.signature_known_good = check.trusted_leaf != nullptr && l == *check.trusted_leaf;
    if (auto s = validate_leaf_node(l, leaf_check); !s) return s;
    if (std::find(in_use.begin(), in_use.end(), l.credential.type()) == in_use.end()) {
      in_use.push_back(l.credential.type());
    }
  }
  // A second pass is needed because `in_use` is complete only once all members have been seen; a
  // type first used by the last member must be supported by the first one too.
  for (const LeafIndex m : members) {
    const auto& supported = tree.leaf(m)->capabilities.credentials;
    for (const CredentialType type : in_use) {
      if (std::find(supported.begin(), supported.end(), type) == supported.end()) {
        return std::unexpected(ValidationError::CredentialNotShared);
      }
    }
  }

  // These are views into the tree's own key fields, valid because the tree is not changed while
  // they are in use.
  std::vector<BytesView> signature_keys;
  for (const LeafIndex m : members) signature_keys.emplace_back(tree.leaf(m)->signature_key);
  std::vector<BytesView> encryption_keys;
  // Runs over all nodes, so a parent's key that equals a leaf's key is a duplicate as well.
  for (std::uint32_t i = 0; i < tree.width(); ++i) {
    if (const Bytes* k = tree.encryption_key(NodeIndex{i})) encryption_keys.emplace_back(*k);
  }
  const auto has_duplicate = [](std::vector<BytesView>& keys) {
    const auto less = [](BytesView a, BytesView b) {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    };
    // Sorting brings equal keys next to each other, so one pass over neighbours finds a duplicate
    // without comparing every pair. It reorders the vector, which nothing reads afterwards.
    std::sort(keys.begin(), keys.end(), less);
    return std::adjacent_find(keys.begin(), keys.end(), [](BytesView a, BytesView b) {
             return equal(a, b);
           }) != keys.end();
  };
  if (has_duplicate(signature_keys)) return std::unexpected(ValidationError::DuplicateSignatureKey);
  if (has_duplicate(encryption_keys)) {
    return std::unexpected(ValidationError::DuplicateEncryptionKey);
  }
  return {};
}

}  // namespace

ValidationStatus validate_tree(const RatchetTree& tree, const TreeCheck& check) {
  if (tree.empty()) return std::unexpected(ValidationError::BadTreeShape);
  // The hash comes first because it ties the whole tree to the expected value; the structural and
  // member checks run only on a tree that matches.
  const auto hash = tree.tree_hash();
  if (!hash) return std::unexpected(ValidationError::Malformed);
  if (*hash != check.expected_tree_hash) return std::unexpected(ValidationError::TreeHashMismatch);
  // Unmerged leaves first: the parent-hash checks read them.
  if (auto s = check_unmerged_leaves(tree); !s) return s;
  if (!tree.parent_hashes_valid()) return std::unexpected(ValidationError::ParentHashMismatch);
  return check_members(tree, check);
}

}  // namespace tovir::mls
