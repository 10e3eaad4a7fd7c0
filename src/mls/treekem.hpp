#pragma once
// TreeKEM: the path secrets that refresh a member's direct path, the private keys a member holds
// for tree nodes, and the keys a new member derives from the path secret in its Welcome.
//
// A path secret ps yields its node's key pair through node_secret = DeriveSecret(ps, "node")
// and DeriveKeyPair(node_secret), and the next node's path secret as DeriveSecret(ps, "path").
// The committer's leaf secret plays the role of the leaf's path secret; the secret after the
// root's is the commit secret.
//
// The worker's two-member groups never commit with a path (their only commit adds the second
// member by value), so creating, validating and applying an UpdatePath live in the conformance
// library (mls/conformance/update_path.hpp), which the tests link and the worker does not. A
// joiner's path secret (the last function here) is used by the groups, since a Welcome may carry
// one.

#include <cstdint>
#include <map>
#include <string_view>

#include "common/secure.hpp"
#include "mls/cipher_suite.hpp"
#include "mls/error.hpp"
#include "mls/ratchet_tree.hpp"
#include "mls/tree_math.hpp"

namespace tovir::mls {

inline constexpr std::string_view kPathSecretLabel = "path";
inline constexpr std::string_view kNodeSecretLabel = "node";

/// DeriveSecret(path_secret, "path"): the path secret of the next node up (or the commit secret
/// after the last node).
[[nodiscard]] Expected<SecretBytes> next_path_secret(BytesView path_secret);
/// DeriveKeyPair(DeriveSecret(path_secret, "node")): the key pair of the node `path_secret`
/// belongs to.
[[nodiscard]] Expected<HpkeKeyPair> node_key_pair(BytesView path_secret);

/// The HPKE private keys one member holds for tree nodes: its own leaf's and those of the parent
/// nodes above it that it has learned. Private keys are kept in wiping buffers.
class TreePrivateKeys {
 public:
  TreePrivateKeys() = default;
  /// A member at `own_leaf` holding only its leaf key.
  TreePrivateKeys(LeafIndex own_leaf, HpkeKeyPair leaf_key);

  LeafIndex own_leaf() const noexcept { return own_leaf_; }
  /// The key pair held for `node`, or nullptr.
  const HpkeKeyPair* key(NodeIndex node) const;
  void set(NodeIndex node, HpkeKeyPair key);
  void erase(NodeIndex node);
  std::size_t size() const noexcept { return keys_.size(); }
  /// True when every held key's public half is the key of its node in `tree`.
  bool matches(const RatchetTree& tree) const;
  /// Drops (and wipes) every key whose node in `tree` is blank or holds another public key, as
  /// after proposals blanked or replaced nodes.
  void forget_outdated(const RatchetTree& tree);

 private:
  LeafIndex own_leaf_;
  std::map<std::uint32_t, HpkeKeyPair> keys_;
};

/// For a member that joined through a Welcome: derives the private keys of the nodes above it
/// that `committer`'s path refreshed, starting from `path_secret` at the lowest node above both
/// leaves and continuing through the non-blank nodes up to the root; each derived public key
/// must equal the node's (InvalidValue otherwise, also when that lowest node is blank). On
/// success the keys are added to `keys`.
[[nodiscard]] Expected<void> apply_joiner_path_secret(const RatchetTree& tree, TreePrivateKeys& keys,
                                LeafIndex committer, BytesView path_secret);

}  // namespace tovir::mls
