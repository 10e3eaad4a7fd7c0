#pragma once
// The ratchet tree of a group: the array of optional nodes (leaves at even indices, parents at
// odd ones; see tree_math.hpp), its evolution (adding, replacing and removing leaves, blanking
// paths, extending and truncating), resolutions and filtered direct paths, tree hashes, parent
// hashes, and the validation of a tree received from someone else.
//
// Tree hashes are cached per node and the cache is cleared along the path of every change, so
// repeated hashing after a small change costs one hash per level. Because the cache is filled
// by const member functions, a tree must not be used from two threads at once, even for reading.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/secure.hpp"
#include "mls/error.hpp"
#include "mls/leaf_node.hpp"
#include "mls/tree_math.hpp"
#include "mls/tree_types.hpp"
#include "mls/validation.hpp"
#include "mls/wire_basics.hpp"

namespace tovir::mls {

/// One node of a filtered direct path and its child that lies on the copath of the leaf (the
/// child whose subtree receives that node's path secret).
struct PathStep {
  NodeIndex node;
  NodeIndex copath_child;
  friend bool operator==(const PathStep&, const PathStep&) = default;
};

class RatchetTree {
 public:
  /// A tree without leaves.
  RatchetTree() = default;
  /// A one-member tree holding `leaf` at leaf 0, as a group's creator starts.
  explicit RatchetTree(LeafNode leaf);

  /// The tree of a ratchet_tree extension's node list: the last node must be non-blank, leaves
  /// sit at even positions and parents at odd ones, and the list is padded with blanks to a full
  /// tree. InvalidValue otherwise.
  [[nodiscard]] static Expected<RatchetTree> from_nodes(RatchetTreeNodes nodes);
  /// The same from the encoded extension data. Decoding errors as tls::decode.
  [[nodiscard]] static Expected<RatchetTree> decode(BytesView data);
  /// The node list without trailing blanks, as the ratchet_tree extension carries it.
  RatchetTreeNodes nodes() const;
  /// The encoded ratchet_tree extension data.
  [[nodiscard]] Expected<Bytes> encode() const;

  std::uint32_t leaf_count() const noexcept;
  /// Nodes in the array: 2 * leaf_count() - 1 (0 for an empty tree).
  std::uint32_t width() const noexcept { return static_cast<std::uint32_t>(nodes_.size()); }
  bool empty() const noexcept { return nodes_.empty(); }

  /// The node at `index`; a blank for any index outside the tree.
  const std::optional<Node>& node(NodeIndex index) const noexcept;
  bool is_blank(NodeIndex index) const noexcept { return !node(index).has_value(); }
  /// The leaf node at `leaf`, or nullptr when it is blank or outside the tree.
  const LeafNode* leaf(LeafIndex leaf) const noexcept;
  /// The parent node at `index`, or nullptr when it is blank, a leaf, or outside the tree.
  const ParentNode* parent(NodeIndex index) const noexcept;
  /// The HPKE public key of the node at `index`, or nullptr when it is blank.
  const Bytes* encryption_key(NodeIndex index) const noexcept;
  /// The indices of the non-blank leaves, in order.
  std::vector<LeafIndex> members() const;

  // --- Evolution -------------------------------------------------------------------------------

  /// Places `leaf` in the leftmost blank leaf, extending the tree when there is none, and adds
  /// the new leaf to the unmerged leaves of every non-blank parent above it (kept sorted).
  /// TooLarge when the tree cannot grow further.
  [[nodiscard]] Expected<LeafIndex> add_leaf(LeafNode leaf);
  /// Replaces the leaf of a member and blanks its direct path (an Update proposal).
  /// InvalidState when that leaf is blank or outside the tree.
  [[nodiscard]] Expected<void> update_leaf(LeafIndex index, LeafNode leaf);
  /// Blanks the leaf of a member and its direct path, then truncates the tree while its right
  /// half holds no member (a Remove proposal). InvalidState when that leaf is blank or outside
  /// the tree.
  [[nodiscard]] Expected<void> remove_leaf(LeafIndex index);
  /// Blanks every parent on the direct path of `index`.
  void blank_direct_path(LeafIndex index);
  /// Replaces the leaf at `index` without touching its path. InvalidState outside the tree.
  [[nodiscard]] Expected<void> set_leaf(LeafIndex index, LeafNode leaf);
  /// Sets or blanks the parent node at `index`. InvalidState outside the tree or at a leaf.
  [[nodiscard]] Expected<void> set_parent(NodeIndex index, std::optional<ParentNode> parent);

  // --- Structure -------------------------------------------------------------------------------

  /// The resolution of `index`: the nearest non-blank nodes covering its subtree, with the
  /// unmerged leaves of each, left to right. Leaves in `excluded` (new members of the commit
  /// being built) are left out.
  std::vector<NodeIndex> resolution(NodeIndex index,
                                    std::span<const LeafIndex> excluded = {}) const;
  /// The direct path of `leaf` without the parents whose copath child has an empty resolution,
  /// from the bottom up.
  std::vector<PathStep> filtered_direct_path(LeafIndex leaf) const;

  // --- Hashes ----------------------------------------------------------------------------------

  /// The tree hash of the root. InvalidState for an empty tree.
  [[nodiscard]] Expected<Bytes> tree_hash() const;
  /// The tree hash of the subtree under `index`. InvalidState outside the tree.
  [[nodiscard]] Expected<Bytes> tree_hash(NodeIndex index) const;
  /// The tree hash of `index`'s subtree with the leaves in `excluded` blanked and removed from
  /// every unmerged-leaves list: the original sibling tree hash a parent with those unmerged
  /// leaves committed to.
  [[nodiscard]] Expected<Bytes> tree_hash_excluding(NodeIndex index, std::span<const LeafIndex> excluded) const;
  /// The parent hash of the parent node at `parent` with copath child `copath_child`, from the
  /// node's current key and parent_hash field and the original sibling tree hash.
  /// InvalidState when `parent` is blank.
  [[nodiscard]] Expected<Bytes> parent_hash(NodeIndex parent, NodeIndex copath_child) const;
  /// Recomputes the parent_hash fields along the filtered direct path of `leaf` from the root
  /// down, as after merging an update path, and returns the parent hash the leaf itself must
  /// carry (empty when the filtered direct path is empty). InvalidState when a node on the
  /// filtered direct path is blank.
  [[nodiscard]] Expected<Bytes> update_parent_hashes(LeafIndex leaf);
  /// True when every non-blank parent node is covered by exactly one parent-hash link from a
  /// descendant (hence by one chain from a leaf).
  bool parent_hashes_valid() const;

  // --- Lookup ----------------------------------------------------------------------------------

  std::optional<LeafIndex> find_leaf_by_signature_key(BytesView key) const;
  std::optional<LeafIndex> find_leaf_by_encryption_key(BytesView key) const;
  /// The first node, leaf or parent, whose HPKE public key is `key`.
  std::optional<NodeIndex> find_node_by_encryption_key(BytesView key) const;

  friend bool operator==(const RatchetTree& a, const RatchetTree& b) { return a.nodes_ == b.nodes_; }

 private:
  void set_node(NodeIndex index, std::optional<Node> value);
  void invalidate(NodeIndex index);
  void resize(std::uint32_t leaves);
  void truncate();
  void resolve(NodeIndex index, std::span<const LeafIndex> excluded,
               std::vector<NodeIndex>& out) const;
  bool parent_hash_covered(NodeIndex parent) const;

  std::vector<std::optional<Node>> nodes_;
  mutable std::vector<Bytes> hash_cache_;  // empty entry: not computed yet
};

/// Checks a leaf that joins `tree` (an Add's key package leaf, an Update, a commit's new leaf)
/// against the other members: its credential type is supported by every member and it supports
/// every member's credential type (CredentialNotShared), its signature key is not another
/// member's (DuplicateSignatureKey), and its encryption key appears in no node of the tree,
/// including the leaf it replaces (DuplicateEncryptionKey). `replacing` is the member's own leaf
/// for an Update or a commit, nullopt for a new member. The leaf's own checks are
/// validate_leaf_node's.
ValidationStatus validate_leaf_in_tree(const RatchetTree& tree, const LeafNode& leaf,
                                       std::optional<LeafIndex> replacing);

/// What a tree received with a Welcome is checked against.
struct TreeCheck {
  Bytes expected_tree_hash;  // from the GroupInfo's group context
  Bytes group_id;            // binds update and commit leaf signatures
  /// When set, key-package leaves must be valid at this time (see LeafNodeCheck::now).
  std::optional<std::uint64_t> now;
  /// The group context extensions every leaf must support, when given.
  const std::vector<Extension>* group_extensions = nullptr;
  /// A leaf the validating member signed itself (a joiner's own key package leaf): a tree leaf
  /// equal to it byte for byte keeps every check but the signature, which is known to be good.
  const LeafNode* trusted_leaf = nullptr;
};

/// Validates a received tree before it is used: it is not empty and hashes to
/// `expected_tree_hash` (TreeHashMismatch); every unmerged-leaves list is strictly increasing
/// and names non-blank leaves below its node that every non-blank node in between lists too
/// (BadUnmergedLeaves); every non-blank parent is parent-hash valid (ParentHashMismatch); every
/// leaf passes validate_leaf_node with its own index as signature binding; every credential
/// type in use is supported by all members (CredentialNotShared); signature keys are unique
/// among leaves and encryption keys among all nodes.
ValidationStatus validate_tree(const RatchetTree& tree, const TreeCheck& check);

}  // namespace tovir::mls
