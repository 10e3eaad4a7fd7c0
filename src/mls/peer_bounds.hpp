#pragma once
// Bounds on the sizes of what a peer hands over and this side then keeps. A member stores the
// group id, the group context and the ratchet tree with every member's leaf for as long as the
// group lives (an inviter keeps the peer's leaf a second time, in the Welcome it saves), and
// repeats the group id in every message it sends; a Welcome or key package with fields larger
// than any ordinary client needs would make those records, and every frame, grow without bound.
// Such a message is refused where it is received, before anything is kept.
//
// The bounds count bytes, and leave ample room for the defaults of other RFC 9420 clients: group
// ids of 16 to 32 bytes, credentials with short identities, a few leaf extensions, and
// capabilities that list every registered value and more, with GREASE values in every list.
// What nothing keeps is not bounded here: a key package's own extensions and a GroupInfo's (which
// GREASE may fill with random data of random size) are read once, within the 16384 bytes a key
// package or Welcome may have, and dropped.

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
/// A leaf's capabilities, encoded: all five lists with their length prefixes, about 250 values.
/// Another implementation's default (every registered suite and a dozen more, basic and X.509
/// credentials, GREASE values in every list) takes under 100 bytes; every value registered today
/// and all fifteen GREASE values in each list take 199.
inline constexpr std::size_t kMaxCapabilitiesLength = 512;
/// A leaf's extension list, encoded.
inline constexpr std::size_t kMaxLeafExtensionsLength = 256;
/// The group context's extension list, encoded.
inline constexpr std::size_t kMaxGroupExtensionsLength = 512;

/// Oversized when a field of `leaf` exceeds the bounds above (credential, capabilities,
/// extensions) or a hash or key field is longer than the suite's.
ValidationStatus check_leaf_node_bounds(const LeafNode& leaf);

/// Oversized when the key package's leaf exceeds the bounds. (Its own extensions are not kept.)
ValidationStatus check_key_package_bounds(const KeyPackage& key_package);

/// Oversized when the group a Welcome admits to exceeds the bounds, checked in this order: the
/// group id, the confirmed transcript hash (at most a hash), the context extensions, then every
/// node of the tree (leaves as check_leaf_node_bounds, parents' keys and hashes at most the
/// suite's lengths and no more unmerged leaves than the tree has). How many members and leaves a
/// group may have is the application's choice.
ValidationStatus check_group_bounds(const GroupContext& context, const RatchetTree& tree);

}  // namespace tovir::mls
