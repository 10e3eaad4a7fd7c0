#include "mls/conformance/update_path.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "mls/codec.hpp"
#include "mls/leaf_node.hpp"

namespace tovir::mls {
namespace {

bool under(NodeIndex subtree_root, LeafIndex leaf) noexcept {
  const NodeIndex at = to_node(leaf);
  if (at == subtree_root) return true;
  // The subtree of a node at level k spans 2^k - 1 positions on each side of it.
  const std::uint64_t span = (std::uint64_t{1} << level(subtree_root)) - 1;
  return at.value + span >= subtree_root.value && at.value <= subtree_root.value + span;
}

Expected<Bytes> encode_context(const GroupContext& context) { return tls::encode(context); }

// True when `key` is the key pair of the node at `node` in `tree`.
bool holds_key_of(const RatchetTree& tree, NodeIndex node, const HpkeKeyPair& key) {
  const Bytes* public_key = tree.encryption_key(node);
  return public_key != nullptr && *public_key == key.public_key;
}

}  // namespace

const SecretBytes* CreatedUpdatePath::path_secret_for(LeafIndex sender, LeafIndex joiner) const {
  const NodeIndex ancestor = common_ancestor(to_node(sender), to_node(joiner));
  for (const NodePathSecret& entry : path_secrets) {
    if (entry.node == ancestor) return &entry.path_secret;
  }
  return nullptr;
}

// --- Creating an update path -----------------------------------------------------------------

Expected<CreatedUpdatePath> create_update_path(RatchetTree& tree, TreePrivateKeys& keys,
                                               LeafNode leaf, const SignatureKeyPair& signer,
                                               BytesView leaf_secret,
                                               GroupContext& provisional_context,
                                               std::span<const LeafIndex> excluded) {
  const LeafIndex sender = keys.own_leaf();
  if (tree.leaf(sender) == nullptr || signer.empty()) return fail(Error::InvalidState);

  RatchetTree next = tree;
  TreePrivateKeys next_keys = keys;
  next.blank_direct_path(sender);
  for (const NodeIndex p : direct_path(to_node(sender), next.leaf_count())) next_keys.erase(p);

  // Path secrets and key pairs, bottom up.
  CreatedUpdatePath out;
  auto leaf_key = node_key_pair(leaf_secret);
  if (!leaf_key) return fail(leaf_key.error());
  auto secret = next_path_secret(leaf_secret);
  if (!secret) return fail(secret.error());
  const auto path = next.filtered_direct_path(sender);
  for (const PathStep& step : path) {
    auto key = node_key_pair(*secret);
    if (!key) return fail(key.error());
    ParentNode parent;
    parent.encryption_key = key->public_key;
    if (auto s = next.set_parent(step.node, std::move(parent)); !s) return fail(s.error());
    next_keys.set(step.node, std::move(*key));
    auto following = next_path_secret(*secret);
    if (!following) return fail(following.error());
    out.path_secrets.push_back({step.node, std::move(*secret)});
    secret = std::move(following);
  }
  out.commit_secret = std::move(*secret);

  // The new leaf signs the parent hash of the path it introduced.
  auto leaf_parent_hash = next.update_parent_hashes(sender);
  if (!leaf_parent_hash) return fail(leaf_parent_hash.error());
  leaf.signature_key = to_bytes(signer.public_key());
  leaf.encryption_key = leaf_key->public_key;
  leaf.source = CommitSource{std::move(*leaf_parent_hash)};
  const LeafNodeGroupBinding binding{provisional_context.group_id, sender};
  if (auto s = sign_leaf_node(leaf, signer, binding); !s) return fail(s.error());
  if (auto s = next.set_leaf(sender, leaf); !s) return fail(s.error());
  next_keys.set(to_node(sender), std::move(*leaf_key));

  auto tree_hash = next.tree_hash();
  if (!tree_hash) return fail(tree_hash.error());
  provisional_context.tree_hash = std::move(*tree_hash);
  const auto context = encode_context(provisional_context);
  if (!context) return fail(context.error());

  out.update_path.leaf_node = std::move(leaf);
  for (std::size_t i = 0; i < path.size(); ++i) {
    UpdatePathNode node;
    node.encryption_key = *next.encryption_key(path[i].node);
    for (const NodeIndex r : next.resolution(path[i].copath_child, excluded)) {
      auto ct = encrypt_with_label(*next.encryption_key(r), kUpdatePathNodeLabel, *context,
                                   out.path_secrets[i].path_secret);
      if (!ct) return fail(ct.error());
      node.encrypted_path_secret.push_back(std::move(*ct));
    }
    out.update_path.nodes.push_back(std::move(node));
  }

  tree = std::move(next);
  keys = std::move(next_keys);
  return out;
}

// --- Receiving an update path ----------------------------------------------------------------

ValidationStatus validate_update_path(const RatchetTree& tree, LeafIndex sender,
                                      const UpdatePath& path, BytesView group_id,
                                      const std::vector<Extension>& group_extensions,
                                      std::span<const LeafIndex> excluded) {
  if (tree.leaf(sender) == nullptr) return std::unexpected(ValidationError::Malformed);
  LeafNodeCheck check;
  check.expected_source = LeafNodeSource::Commit;
  check.binding = {group_id, sender};
  check.group_extensions = &group_extensions;
  if (auto s = validate_leaf_node(path.leaf_node, check); !s) return s;
  if (auto s = validate_leaf_in_tree(tree, path.leaf_node, sender); !s) return s;

  const auto steps = tree.filtered_direct_path(sender);
  if (steps.size() != path.nodes.size()) return std::unexpected(ValidationError::Malformed);
  std::vector<const Bytes*> seen{&path.leaf_node.encryption_key};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const UpdatePathNode& node = path.nodes[i];
    if (node.encryption_key.size() != kKemPublicKeyLength ||
        node.encrypted_path_secret.size() !=
            tree.resolution(steps[i].copath_child, excluded).size()) {
      return std::unexpected(ValidationError::Malformed);
    }
    const bool repeated = std::any_of(seen.begin(), seen.end(), [&node](const Bytes* k) {
      return *k == node.encryption_key;
    });
    if (repeated || tree.find_node_by_encryption_key(node.encryption_key)) {
      return std::unexpected(ValidationError::DuplicateEncryptionKey);
    }
    seen.push_back(&node.encryption_key);
  }
  return {};
}

Expected<ProcessedUpdatePath> apply_update_path(RatchetTree& tree, TreePrivateKeys& keys,
                                                LeafIndex sender, const UpdatePath& path,
                                                GroupContext& provisional_context,
                                                std::span<const LeafIndex> excluded) {
  const LeafIndex receiver = keys.own_leaf();
  if (tree.leaf(sender) == nullptr || receiver == sender || tree.leaf(receiver) == nullptr) {
    return fail(Error::InvalidState);
  }
  if (auto s = validate_update_path(tree, sender, path, provisional_context.group_id,
                                    provisional_context.extensions, excluded);
      !s) {
    return fail(to_error(s.error()));
  }

  // Merge the public part.
  RatchetTree next = tree;
  const auto steps = next.filtered_direct_path(sender);
  next.blank_direct_path(sender);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ParentNode parent;
    parent.encryption_key = path.nodes[i].encryption_key;
    if (auto s = next.set_parent(steps[i].node, std::move(parent)); !s) return fail(s.error());
  }
  const auto leaf_parent_hash = next.update_parent_hashes(sender);
  if (!leaf_parent_hash) return fail(leaf_parent_hash.error());
  const auto& source = std::get<CommitSource>(path.leaf_node.source);
  if (source.parent_hash != *leaf_parent_hash) return fail(Error::InvalidValue);
  if (auto s = next.set_leaf(sender, path.leaf_node); !s) return fail(s.error());

  auto tree_hash = next.tree_hash();
  if (!tree_hash) return fail(tree_hash.error());
  provisional_context.tree_hash = std::move(*tree_hash);
  const auto context = encode_context(provisional_context);
  if (!context) return fail(context.error());

  // Find the path node whose copath subtree holds us, and a key we hold in its resolution.
  std::size_t first = steps.size();
  for (std::size_t i = 0; i < steps.size() && first == steps.size(); ++i) {
    if (under(steps[i].copath_child, receiver)) first = i;
  }
  if (first == steps.size()) return fail(Error::InvalidState);
  const auto res = next.resolution(steps[first].copath_child, excluded);
  std::size_t slot = res.size();
  for (std::size_t j = 0; j < res.size() && slot == res.size(); ++j) {
    const HpkeKeyPair* held = keys.key(res[j]);
    if (held != nullptr && holds_key_of(next, res[j], *held)) slot = j;
  }
  if (slot == res.size()) return fail(Error::InvalidState);
  const HpkeCiphertext& ct = path.nodes[first].encrypted_path_secret[slot];
  auto secret = decrypt_with_label(*keys.key(res[slot]), kUpdatePathNodeLabel, *context,
                                   ct.kem_output, ct.ciphertext);
  if (!secret) return fail(secret.error());

  ProcessedUpdatePath out;
  out.decrypted_node = steps[first].node;
  out.path_secret = *secret;

  TreePrivateKeys next_keys = keys;
  for (const NodeIndex p : direct_path(to_node(sender), next.leaf_count())) next_keys.erase(p);
  for (std::size_t i = first; i < steps.size(); ++i) {
    auto key = node_key_pair(*secret);
    if (!key) return fail(key.error());
    if (key->public_key != path.nodes[i].encryption_key) return fail(Error::InvalidValue);
    next_keys.set(steps[i].node, std::move(*key));
    auto following = next_path_secret(*secret);
    if (!following) return fail(following.error());
    secret = std::move(following);
  }
  out.commit_secret = std::move(*secret);

  tree = std::move(next);
  keys = std::move(next_keys);
  return out;
}

}  // namespace tovir::mls
