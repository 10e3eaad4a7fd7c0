#pragma once
// Bounds on the sizes of what a peer hands over and this side then keeps. A member stores the
// group id, the group context and the ratchet tree with every member's leaf for as long as the
// group lives, and repeats the group id in every message it sends; a Welcome or key package with
// fields larger than any ordinary client needs would make those records, and every frame, grow
// without bound. Such a message is refused where it is received, before anything is kept.
//
// The bounds leave ample room for other RFC 9420 clients: their group ids are 16 to 32 bytes,
// their credentials carry short identities, their leaves a few extensions, and GREASE adds a
// value or two to each capability list.

#include <cstddef>

#include "mls/group_context.hpp"
#include "mls/ratchet_tree.hpp"
#include "mls/tree_types.hpp"
#include "mls/validation.hpp"

namespace tovir::mls {

/// The group id: kept with the group and repeated in every frame (ours are 16 bytes).
inline constexpr std::size_t kMaxGroupIdLength = 64;
/// A leaf's credential, encoded (type and identity).
inline constexpr std::size_t kMaxCredentialLength = 256;
/// Values in each capability list of a leaf.
inline constexpr std::size_t kMaxCapabilityValues = 16;
/// A leaf's extension list, encoded.
inline constexpr std::size_t kMaxLeafExtensionsLength = 256;
/// A key package's own extension list, encoded.
inline constexpr std::size_t kMaxKeyPackageExtensionsLength = 256;
/// The group context's extension list, encoded.
inline constexpr std::size_t kMaxGroupExtensionsLength = 512;

/// Oversized when a field of `leaf` exceeds the bounds above (credential, capability lists,
/// extensions) or a hash or key field is longer than the suite's.
ValidationStatus check_leaf_node_bounds(const LeafNode& leaf);

/// Oversized when the key package's extensions or its leaf exceed the bounds.
ValidationStatus check_key_package_bounds(const KeyPackage& key_package);

/// Oversized when the group a Welcome admits to exceeds the bounds, checked in this order: the
/// group id, the confirmed transcript hash (at most a hash), the context extensions, then every
/// node of the tree (leaves as check_leaf_node_bounds, parents' keys and hashes at most the
/// suite's lengths and no more unmerged leaves than the tree has). How many members and leaves a
/// group may have is the application's choice.
ValidationStatus check_group_bounds(const GroupContext& context, const RatchetTree& tree);

}  // namespace tovir::mls
