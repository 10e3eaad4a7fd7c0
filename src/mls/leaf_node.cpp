#include "mls/leaf_node.hpp"

#include <algorithm>

#include "mls/codec.hpp"

namespace tovir::mls {
namespace {

template <class T>
bool listed(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool has_group_binding(LeafNodeSource source) noexcept {
  return source == LeafNodeSource::Update || source == LeafNodeSource::Commit;
}

ValidationStatus check_lifetime(const LeafNode& leaf, std::uint64_t now) {
  const auto* kp = std::get_if<KeyPackageSource>(&leaf.source);
  if (kp == nullptr) return {};
  const Lifetime& life = kp->lifetime;
  if (life.not_after < life.not_before) return std::unexpected(ValidationError::LifetimeNotCurrent);
  if (life.not_after - life.not_before > kMaxLeafLifetimeSeconds) {
    return std::unexpected(ValidationError::LifetimeTooLong);
  }
  if (now < life.not_before || now > life.not_after) {
    return std::unexpected(ValidationError::LifetimeNotCurrent);
  }
  return {};
}

}  // namespace

ValidationStatus validate_leaf_supports_group(const LeafNode& leaf,
                                             const std::vector<Extension>& group_extensions) {
  const Capabilities& caps = leaf.capabilities;
  for (const Extension& ext : group_extensions) {
    if (!is_default_extension_type(ext.extension_type) &&
        !listed(caps.extensions, ext.extension_type)) {
      return std::unexpected(ValidationError::RequiredCapabilityMissing);
    }
    if (ext.extension_type != kExtensionRequiredCapabilities) continue;
    const auto required = tls::decode<RequiredCapabilities>(ext.extension_data);
    if (!required) return std::unexpected(ValidationError::Malformed);
    for (const ExtensionType type : required->extension_types) {
      if (!is_default_extension_type(type) && !listed(caps.extensions, type)) {
        return std::unexpected(ValidationError::RequiredCapabilityMissing);
      }
    }
    for (const ProposalType type : required->proposal_types) {
      if (!is_default_proposal_type(type) && !listed(caps.proposals, type)) {
        return std::unexpected(ValidationError::RequiredCapabilityMissing);
      }
    }
    for (const CredentialType type : required->credential_types) {
      if (!listed(caps.credentials, type)) {
        return std::unexpected(ValidationError::RequiredCapabilityMissing);
      }
    }
  }
  return {};
}

bool is_default_extension_type(ExtensionType type) noexcept {
  return type >= kExtensionApplicationId && type <= kExtensionExternalSenders;
}

bool is_default_proposal_type(ProposalType type) noexcept {
  return type >= ProposalType::Add && type <= ProposalType::GroupContextExtensions;
}

bool extension_types_unique(const std::vector<Extension>& extensions) {
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    for (std::size_t j = i + 1; j < extensions.size(); ++j) {
      if (extensions[i].extension_type == extensions[j].extension_type) return false;
    }
  }
  return true;
}

Expected<Bytes> encode_leaf_node_tbs(const LeafNode& leaf, const LeafNodeGroupBinding& binding) {
  const bool bound = has_group_binding(leaf.source_type());
  tls::SizeCounter counter;
  LeafNode::tbs_fields(leaf, counter);
  if (bound) {
    counter.opaque(binding.group_id);
    counter.u32(binding.leaf_index.value);
  }
  if (!counter.ok()) return fail(counter.error());

  Bytes out;
  out.reserve(counter.size());
  tls::Writer w(out);
  LeafNode::tbs_fields(leaf, w);
  if (bound) {
    w.opaque(binding.group_id);
    w.u32(binding.leaf_index.value);
  }
  if (!w.ok()) return fail(w.error());
  return out;
}

Expected<void> sign_leaf_node(LeafNode& leaf, const SignatureKeyPair& key,
                      const LeafNodeGroupBinding& binding) {
  const auto tbs = encode_leaf_node_tbs(leaf, binding);
  if (!tbs) return fail(tbs.error());
  auto signature = sign_with_label(key, kLeafNodeSignatureLabel, *tbs);
  if (!signature) return fail(signature.error());
  leaf.signature = std::move(*signature);
  return {};
}

bool verify_leaf_node_signature(const LeafNode& leaf, const LeafNodeGroupBinding& binding) {
  const auto tbs = encode_leaf_node_tbs(leaf, binding);
  if (!tbs) return false;
  return verify_with_label(leaf.signature_key, kLeafNodeSignatureLabel, *tbs, leaf.signature);
}

ValidationStatus validate_leaf_node(const LeafNode& leaf, const LeafNodeCheck& check) {
  if (leaf.encryption_key.size() != kKemPublicKeyLength ||
      leaf.signature_key.size() != kSignaturePublicKeyLength) {
    return std::unexpected(ValidationError::Malformed);
  }
  // Which credentials are acceptable, and whether a credential really names its holder, is the
  // application's decision (its authentication service); the protocol only requires that the
  // leaf advertises the type it uses.
  const CredentialType credential = leaf.credential.type();
  const Capabilities& caps = leaf.capabilities;
  if (!listed(caps.credentials, credential)) {
    return std::unexpected(ValidationError::CredentialNotAdvertised);
  }
  if (!listed(caps.versions, ProtocolVersion::Mls10)) {
    return std::unexpected(ValidationError::VersionNotAdvertised);
  }
  if (!listed(caps.cipher_suites, check.cipher_suite)) {
    return std::unexpected(ValidationError::CipherSuiteNotAdvertised);
  }

  if (check.expected_source && leaf.source_type() != *check.expected_source) {
    return std::unexpected(ValidationError::WrongSource);
  }
  if (check.now) {
    if (auto s = check_lifetime(leaf, *check.now); !s) return s;
  }

  if (!extension_types_unique(leaf.extensions)) {
    return std::unexpected(ValidationError::DuplicateExtension);
  }
  for (const Extension& ext : leaf.extensions) {
    if (!is_default_extension_type(ext.extension_type) &&
        !listed(caps.extensions, ext.extension_type)) {
      return std::unexpected(ValidationError::ExtensionNotAdvertised);
    }
  }
  if (check.group_extensions != nullptr) {
    if (auto s = validate_leaf_supports_group(leaf, *check.group_extensions); !s) return s;
  }

  if (!check.signature_known_good && !verify_leaf_node_signature(leaf, check.binding)) {
    return std::unexpected(ValidationError::BadSignature);
  }
  return {};
}

}  // namespace tovir::mls
