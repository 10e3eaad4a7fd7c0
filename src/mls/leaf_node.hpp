#pragma once
// Leaf nodes: their signature (SignWithLabel over LeafNodeTBS with the "LeafNodeTBS" label) and
// the checks a leaf node must pass on its own wherever it is received: key lengths, credential
// type, capabilities that cover what the leaf uses, the lifetime of key-package leaves, the
// source that fits where the leaf appears, and the group's required capabilities.
//
// Checks that compare a leaf with the other members of a group (credential support both ways,
// unique keys) need the tree and live in ratchet_tree.hpp.
//
// Unknown values in capability lists and unknown extension types are tolerated: a capability
// list is only ever searched for the values this layer needs.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/secure.hpp"
#include "mls/cipher_suite.hpp"
#include "mls/error.hpp"
#include "mls/tree_math.hpp"
#include "mls/tree_types.hpp"
#include "mls/validation.hpp"
#include "mls/wire_basics.hpp"

namespace tovir::mls {

inline constexpr std::string_view kLeafNodeSignatureLabel = "LeafNodeTBS";

/// The longest lifetime (not_after - not_before, in seconds) accepted on a key-package leaf.
/// Our own key packages span about twelve weeks (key_package.hpp); the bound leaves room for
/// peers whose software picks longer lifetimes while still refusing packages that never expire.
inline constexpr std::uint64_t kMaxLeafLifetimeSeconds = 400ull * 24 * 60 * 60;

/// Proposal and extension types every client supports; capabilities need not list them.
bool is_default_extension_type(ExtensionType type) noexcept;
bool is_default_proposal_type(ProposalType type) noexcept;

/// The group a leaf node of the update or commit source is bound to: its signature covers the
/// group id and the leaf's index. Ignored for leaves of the key_package source.
struct LeafNodeGroupBinding {
  BytesView group_id;
  LeafIndex leaf_index;
};

/// The encoded LeafNodeTBS: the leaf's fields without the signature, followed for the update and
/// commit sources by `binding`'s group id and leaf index. TooLarge when a field cannot be encoded.
[[nodiscard]] Expected<Bytes> encode_leaf_node_tbs(const LeafNode& leaf, const LeafNodeGroupBinding& binding);

/// Signs `leaf` in place with `key` (its signature field is replaced). The leaf's signature_key
/// is not changed: the caller sets it to `key.public_key()` beforehand.
[[nodiscard]] Expected<void> sign_leaf_node(LeafNode& leaf, const SignatureKeyPair& key,
                      const LeafNodeGroupBinding& binding = {});

/// True when the leaf's signature verifies under its own signature_key.
bool verify_leaf_node_signature(const LeafNode& leaf, const LeafNodeGroupBinding& binding = {});

/// Where a leaf node was received and what it is checked against.
struct LeafNodeCheck {
  /// The source the leaf must have; nullopt accepts any (a leaf already in a ratchet tree).
  std::optional<LeafNodeSource> expected_source;
  /// The cipher suite the leaf is used with (its key package's, or its group's): the leaf's
  /// capabilities must list it.
  CipherSuite cipher_suite = kCipherSuite;
  /// The signature binding for update and commit leaves.
  LeafNodeGroupBinding binding;
  /// When set, a key-package leaf must be valid at this time (seconds since the Unix epoch) and
  /// its lifetime must not exceed kMaxLeafLifetimeSeconds.
  std::optional<std::uint64_t> now;
  /// The group context extensions, when the leaf joins or lives in a group: every non-default
  /// extension in use, and everything a required_capabilities extension names, must be
  /// supported by the leaf.
  const std::vector<Extension>* group_extensions = nullptr;
  /// The signature was made by the validating member itself over these very bytes: it is not
  /// verified again.
  bool signature_known_good = false;
};

/// Checks a leaf node on its own (not against other members). In order: key lengths
/// (Malformed), capabilities covering the leaf's own credential type (any type: accepting a
/// credential is the application's decision), mls10 and the check's cipher suite, the leaf
/// source, the lifetime, the leaf's extensions (no duplicates; non-default types advertised), the
/// group's extensions, and last the signature (BadSignature).
ValidationStatus validate_leaf_node(const LeafNode& leaf, const LeafNodeCheck& check);

/// The group part of validate_leaf_node alone, for a leaf already checked on its own: every
/// non-default extension in `group_extensions`, and everything a required_capabilities extension
/// names, is supported by the leaf (RequiredCapabilityMissing; Malformed for an undecodable
/// required_capabilities extension).
ValidationStatus validate_leaf_supports_group(const LeafNode& leaf,
                                              const std::vector<Extension>& group_extensions);

/// True when no two extensions in `extensions` share a type.
bool extension_types_unique(const std::vector<Extension>& extensions);

}  // namespace tovir::mls
