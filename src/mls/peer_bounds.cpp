/*
 * Measures the fields of a peer's leaf, key package or group against fixed limits and answers
 * Oversized at the first one that exceeds its limit. The leaf check is the common core: the key
 * package check forwards to it, and the group check applies it to each occupied leaf while walking
 * the tree. Raw keys, hashes and signatures are compared by length, structured fields by their
 * encoded size.
 */
#include "mls/peer_bounds.hpp"

#include "mls/cipher_suite.hpp"
#include "mls/codec.hpp"

namespace tovir::mls {

namespace {

const auto kOversized = std::unexpected(ValidationError::Oversized);

// A value whose size cannot be computed counts as not fitting, so an encoding error is also
// reported as Oversized. A size equal to `limit` passes.
template <class T>
bool encodes_within(const T& value, std::size_t limit) {
  const auto size = tls::encoded_size(value);
  return size && *size <= limit;
}

}  // namespace

ValidationStatus check_leaf_node_bounds(const LeafNode& leaf) {
  if (leaf.encryption_key.size() > kKemPublicKeyLength ||
      leaf.signature_key.size() > kSignaturePublicKeyLength ||
      leaf.signature.size() > kSignatureLength) {
    return kOversized;
  }
  if (!encodes_within(leaf.credential, kMaxCredentialLength)) return kOversized;
  if (!encodes_within(leaf.capabilities, kMaxCapabilitiesLength)) return kOversized;
  if (const auto* commit = std::get_if<CommitSource>(&leaf.source);
      commit != nullptr && commit->parent_hash.size() > kHashLength) {
    return kOversized;
  }
  if (!encodes_within(leaf.extensions, kMaxLeafExtensionsLength)) return kOversized;
  return {};
}

ValidationStatus check_key_package_bounds(const KeyPackage& key_package) {
  return check_leaf_node_bounds(key_package.leaf_node);
}

ValidationStatus check_group_bounds(const GroupContext& context, const RatchetTree& tree) {
  if (context.group_id.size() > kMaxGroupIdLength) return kOversized;
  if (context.confirmed_transcript_hash.size() > kHashLength) return kOversized;
  if (!encodes_within(context.extensions, kMaxGroupExtensionsLength)) return kOversized;
  for (std::uint32_t i = 0; i < tree.width(); ++i) {
    const std::optional<Node>& node = tree.node(NodeIndex{i});
    // Blank nodes store nothing of the peer's, so they are skipped.
    if (!node) continue;
    if (const LeafNode* leaf = node->leaf()) {
      if (auto s = check_leaf_node_bounds(*leaf); !s) return s;
    } else if (const ParentNode* parent = node->parent()) {
      if (parent->encryption_key.size() > kKemPublicKeyLength ||
          parent->parent_hash.size() > kHashLength ||
          parent->unmerged_leaves.size() > tree.leaf_count()) {
        return kOversized;
      }
    }
  }
  return {};
}

}  // namespace tovir::mls
