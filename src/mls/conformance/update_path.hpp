#pragma once
// Creating, validating and applying an UpdatePath: refreshing a committer's direct path, carrying
// the new path secrets to the group encrypted to each copath resolution, and merging a received
// path into a member's tree and private keys.
//
// Part of the conformance library, which the tests and the published test vectors link and the
// worker does not: the worker's two-member groups never commit with a path (their only commit
// adds the second member by value). The key derivations and the private keys these functions
// work on are shared with the groups (mls/treekem.hpp).
//
// The functions that change a tree and a key set work on copies and replace the originals only
// on success, so a refused UpdatePath leaves the caller's state as it was.

#include <span>
#include <string_view>
#include <vector>

#include "common/secure.hpp"
#include "mls/cipher_suite.hpp"
#include "mls/error.hpp"
#include "mls/group_context.hpp"
#include "mls/ratchet_tree.hpp"
#include "mls/tree_math.hpp"
#include "mls/tree_types.hpp"
#include "mls/treekem.hpp"
#include "mls/validation.hpp"
#include "mls/wire_basics.hpp"

namespace tovir::mls {

inline constexpr std::string_view kUpdatePathNodeLabel = "UpdatePathNode";

/// A node's path secret as produced by create_update_path.
struct NodePathSecret {
  NodeIndex node;
  SecretBytes path_secret;
};

/// The result of refreshing our own direct path.
struct CreatedUpdatePath {
  UpdatePath update_path;
  SecretBytes commit_secret;
  /// The path secret of each node of the filtered direct path, bottom up.
  std::vector<NodePathSecret> path_secrets;

  /// The path secret a new member at `joiner` receives in its Welcome: the one of the lowest
  /// node above both it and the committer `sender`. nullptr when that node is not on the path.
  const SecretBytes* path_secret_for(LeafIndex sender, LeafIndex joiner) const;
};

/// Refreshes the direct path of `keys.own_leaf()` in `tree` and builds the UpdatePath for it.
/// `leaf` is the committer's new leaf without its key material: its signature key (`signer`'s),
/// encryption key, source (commit, with the computed parent hash) and signature are filled in
/// here, the signature bound to `provisional_context.group_id` and the committer's index. `leaf_secret` (32
/// random bytes; an input so tests can be deterministic) derives the leaf key and the first path
/// secret. The path secrets are encrypted to the resolution of each copath child without the
/// leaves in `excluded` (members added by the same commit), under the provisional group
/// context, whose tree_hash is set here to the new tree's hash.
/// On success `tree` holds the new path and leaf and `keys` the new private keys (those of the
/// old direct path are dropped). Errors: InvalidState when our leaf is blank or `signer` is
/// empty; crypto and encoding errors as reported.
[[nodiscard]] Expected<CreatedUpdatePath> create_update_path(RatchetTree& tree, TreePrivateKeys& keys,
                                               LeafNode leaf, const SignatureKeyPair& signer,
                                               BytesView leaf_secret,
                                               GroupContext& provisional_context,
                                               std::span<const LeafIndex> excluded = {});

/// Checks a received UpdatePath from `sender` against `tree` (the tree after the commit's
/// proposals) before it is merged: the leaf passes validate_leaf_node as a commit leaf bound to
/// `group_id` and `sender` (with the group context `group_extensions`) and
/// validate_leaf_in_tree as the sender's replacement; there is one path node per node of the
/// sender's filtered direct path (Malformed otherwise) with as many ciphertexts as the copath
/// child's resolution without `excluded`; and no public key of the path appears in the tree or
/// twice in the path (DuplicateEncryptionKey).
ValidationStatus validate_update_path(const RatchetTree& tree, LeafIndex sender,
                                      const UpdatePath& path, BytesView group_id,
                                      const std::vector<Extension>& group_extensions,
                                      std::span<const LeafIndex> excluded = {});

/// What a member learns from someone else's UpdatePath.
struct ProcessedUpdatePath {
  SecretBytes commit_secret;
  NodeIndex decrypted_node;  // the lowest node of the path above both the sender and us
  SecretBytes path_secret;   // the path secret decrypted for that node
};

/// Merges the UpdatePath of `sender` into `tree` and decrypts our path secret as member
/// `keys.own_leaf()`: validates it (validate_update_path), blanks the sender's direct path, sets
/// the new public keys with empty unmerged lists, recomputes the parent hashes and checks the
/// leaf's, replaces the sender's leaf, sets `provisional_context.tree_hash` to the new tree's
/// hash, decrypts the path secret with a key we hold for the copath resolution, derives the
/// rest of the path and checks each derived public key against the path.
/// On success `tree` and `keys` are updated (our keys for the sender's old direct path are
/// dropped). Errors: InvalidState when the sender's leaf is blank, we are the sender, or we hold
/// no key for the resolution that covers us; AuthenticationFailed for a bad leaf signature or a
/// path secret that does not decrypt; InvalidValue for every other refused check.
[[nodiscard]] Expected<ProcessedUpdatePath> apply_update_path(RatchetTree& tree, TreePrivateKeys& keys,
                                                LeafIndex sender, const UpdatePath& path,
                                                GroupContext& provisional_context,
                                                std::span<const LeafIndex> excluded = {});

}  // namespace tovir::mls
