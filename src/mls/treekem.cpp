#include "mls/treekem.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tovir::mls {
namespace {

// True when `key` is the key pair of the node at `node` in `tree`.
bool holds_key_of(const RatchetTree& tree, NodeIndex node, const HpkeKeyPair& key) {
  const Bytes* public_key = tree.encryption_key(node);
  return public_key != nullptr && *public_key == key.public_key;
}

}  // namespace

Expected<SecretBytes> next_path_secret(BytesView path_secret) {
  return derive_secret(path_secret, kPathSecretLabel);
}

Expected<HpkeKeyPair> node_key_pair(BytesView path_secret) {
  const auto node_secret = derive_secret(path_secret, kNodeSecretLabel);
  if (!node_secret) return fail(node_secret.error());
  return HpkeKeyPair::derive(*node_secret);
}

// --- Private keys ----------------------------------------------------------------------------

TreePrivateKeys::TreePrivateKeys(LeafIndex own_leaf, HpkeKeyPair leaf_key) : own_leaf_(own_leaf) {
  set(to_node(own_leaf), std::move(leaf_key));
}

const HpkeKeyPair* TreePrivateKeys::key(NodeIndex node) const {
  const auto it = keys_.find(node.value);
  return it == keys_.end() ? nullptr : &it->second;
}

void TreePrivateKeys::set(NodeIndex node, HpkeKeyPair key) {
  keys_.insert_or_assign(node.value, std::move(key));
}

void TreePrivateKeys::erase(NodeIndex node) { keys_.erase(node.value); }

bool TreePrivateKeys::matches(const RatchetTree& tree) const {
  return std::all_of(keys_.begin(), keys_.end(), [&tree](const auto& entry) {
    return holds_key_of(tree, NodeIndex{entry.first}, entry.second);
  });
}

void TreePrivateKeys::forget_outdated(const RatchetTree& tree) {
  std::erase_if(keys_, [&tree](const auto& entry) {
    return !holds_key_of(tree, NodeIndex{entry.first}, entry.second);
  });
}

// --- Joining -----------------------------------------------------------------------------------

Expected<void> apply_joiner_path_secret(const RatchetTree& tree, TreePrivateKeys& keys,
                                LeafIndex committer, BytesView path_secret) {
  const std::uint32_t leaves = tree.leaf_count();
  if (keys.own_leaf().value >= leaves || committer.value >= leaves ||
      keys.own_leaf() == committer) {
    return fail(Error::InvalidValue);
  }
  NodeIndex at = common_ancestor(to_node(keys.own_leaf()), to_node(committer));
  if (tree.is_blank(at)) return fail(Error::InvalidValue);

  TreePrivateKeys next_keys = keys;
  SecretBytes secret = to_secret(path_secret);
  std::vector<NodeIndex> chain{at};
  for (const NodeIndex p : direct_path(at, leaves)) chain.push_back(p);
  for (const NodeIndex n : chain) {
    // Nodes the committer's path skipped are blank and take no path secret.
    if (tree.is_blank(n)) continue;
    auto key = node_key_pair(secret);
    if (!key) return fail(key.error());
    if (key->public_key != *tree.encryption_key(n)) return fail(Error::InvalidValue);
    next_keys.set(n, std::move(*key));
    auto following = next_path_secret(secret);
    if (!following) return fail(following.error());
    secret = std::move(*following);
  }
  keys = std::move(next_keys);
  return {};
}

}  // namespace tovir::mls
