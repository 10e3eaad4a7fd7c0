#pragma once
// Wire structures of RFC 9420 that describe members and the ratchet tree: credentials,
// capabilities, leaf nodes, key packages, parent nodes, and update paths. Plain data with one
// field list each (see codec.hpp); the rules that give them meaning (signatures, validation,
// hashing) live in their own files.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "common/secure.hpp"
#include "mls/cipher_suite.hpp"
#include "mls/codec.hpp"
#include "mls/wire_basics.hpp"

namespace tovir::mls {

// --- Credentials -------------------------------------------------------------------------------

/// Credential types are 16-bit numbers; only `basic` is used by this layer.
enum class CredentialType : std::uint16_t {
  Reserved = 0,
  Basic = 1,
  X509 = 2,
};

/// A basic credential: the identity bytes chosen by the application.
struct BasicCredential {
  static constexpr CredentialType kTag = CredentialType::Basic;
  Bytes identity;

  static void fields(auto& self, auto& v) { v(self.identity); }
  friend bool operator==(const BasicCredential&, const BasicCredential&) = default;
};

struct Certificate {
  Bytes cert_data;

  static void fields(auto& self, auto& v) { v(self.cert_data); }
  friend bool operator==(const Certificate&, const Certificate&) = default;
};

/// An X.509 chain. Carried so that such credentials decode; never accepted by this layer.
struct X509Credential {
  static constexpr CredentialType kTag = CredentialType::X509;
  std::vector<Certificate> certificates;

  static void fields(auto& self, auto& v) { v(self.certificates); }
  friend bool operator==(const X509Credential&, const X509Credential&) = default;
};

/// struct { CredentialType credential_type; select (credential_type) {...}; } Credential;
struct Credential {
  std::variant<BasicCredential, X509Credential> value;

  CredentialType type() const noexcept {
    return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::kTag; }, value);
  }
  /// The identity of a basic credential; nullptr for any other type.
  const Bytes* basic_identity() const noexcept {
    const auto* basic = std::get_if<BasicCredential>(&value);
    return basic ? &basic->identity : nullptr;
  }

  static void fields(auto& self, auto& v) { v(self.value); }
  friend bool operator==(const Credential&, const Credential&) = default;
};

// --- Capabilities and lifetime -----------------------------------------------------------------

/// Proposal types are 16-bit numbers; values outside the known set must survive decoding inside
/// capability lists (GREASE).
enum class ProposalType : std::uint16_t {
  Reserved = 0,
  Add = 1,
  Update = 2,
  Remove = 3,
  Psk = 4,
  Reinit = 5,
  ExternalInit = 6,
  GroupContextExtensions = 7,
};

struct Capabilities {
  std::vector<ProtocolVersion> versions;
  std::vector<CipherSuite> cipher_suites;
  std::vector<ExtensionType> extensions;
  std::vector<ProposalType> proposals;
  std::vector<CredentialType> credentials;

  static void fields(auto& self, auto& v) {
    v(self.versions, self.cipher_suites, self.extensions, self.proposals, self.credentials);
  }
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct Lifetime {
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;

  static void fields(auto& self, auto& v) { v(self.not_before, self.not_after); }
  friend bool operator==(const Lifetime&, const Lifetime&) = default;
};

/// The contents of the required_capabilities group context extension: what every member must
/// support beyond the default proposal and extension types.
struct RequiredCapabilities {
  std::vector<ExtensionType> extension_types;
  std::vector<ProposalType> proposal_types;
  std::vector<CredentialType> credential_types;

  static void fields(auto& self, auto& v) {
    v(self.extension_types, self.proposal_types, self.credential_types);
  }
  friend bool operator==(const RequiredCapabilities&, const RequiredCapabilities&) = default;
};

// --- Leaf nodes --------------------------------------------------------------------------------

enum class LeafNodeSource : std::uint8_t {
  Reserved = 0,
  KeyPackage = 1,
  Update = 2,
  Commit = 3,
};

/// The source-specific part of a leaf node.
struct KeyPackageSource {
  static constexpr LeafNodeSource kTag = LeafNodeSource::KeyPackage;
  Lifetime lifetime;

  static void fields(auto& self, auto& v) { v(self.lifetime); }
  friend bool operator==(const KeyPackageSource&, const KeyPackageSource&) = default;
};
struct UpdateSource {
  static constexpr LeafNodeSource kTag = LeafNodeSource::Update;

  static void fields(auto&, auto& v) { v(); }
  friend bool operator==(const UpdateSource&, const UpdateSource&) = default;
};
struct CommitSource {
  static constexpr LeafNodeSource kTag = LeafNodeSource::Commit;
  Bytes parent_hash;

  static void fields(auto& self, auto& v) { v(self.parent_hash); }
  friend bool operator==(const CommitSource&, const CommitSource&) = default;
};

enum class NodeType : std::uint8_t {
  Reserved = 0,
  Leaf = 1,
  Parent = 2,
};

struct LeafNode {
  static constexpr NodeType kTag = NodeType::Leaf;  // as an alternative of Node

  Bytes encryption_key;  // HPKEPublicKey
  Bytes signature_key;   // SignaturePublicKey
  Credential credential;
  Capabilities capabilities;
  std::variant<KeyPackageSource, UpdateSource, CommitSource> source;  // leaf_node_source + select
  std::vector<Extension> extensions;
  Bytes signature;

  LeafNodeSource source_type() const noexcept {
    return std::visit([](const auto& s) { return std::decay_t<decltype(s)>::kTag; }, source);
  }

  /// Every field but the signature, in order: the start of LeafNodeTBS. (For the update and
  /// commit sources LeafNodeTBS continues with the group id and the leaf index.)
  static void tbs_fields(auto& self, auto& v) {
    v(self.encryption_key, self.signature_key, self.credential, self.capabilities, self.source,
      self.extensions);
  }
  static void fields(auto& self, auto& v) {
    tbs_fields(self, v);
    v(self.signature);
  }
  friend bool operator==(const LeafNode&, const LeafNode&) = default;
};

// --- Key packages --------------------------------------------------------------------------------

enum class WireFormat : std::uint16_t {
  Reserved = 0,
  PublicMessage = 1,
  PrivateMessage = 2,
  Welcome = 3,
  GroupInfo = 4,
  KeyPackage = 5,
};

struct KeyPackage {
  static constexpr WireFormat kTag = WireFormat::KeyPackage;  // as an alternative of MLSMessage

  ProtocolVersion version = ProtocolVersion::Mls10;
  CipherSuite cipher_suite = kCipherSuite;
  Bytes init_key;  // HPKEPublicKey
  LeafNode leaf_node;
  std::vector<Extension> extensions;
  Bytes signature;

  /// KeyPackageTBS: every field but the signature.
  static void tbs_fields(auto& self, auto& v) {
    v(self.version, self.cipher_suite, self.init_key, self.leaf_node, self.extensions);
  }
  static void fields(auto& self, auto& v) {
    tbs_fields(self, v);
    v(self.signature);
  }
  friend bool operator==(const KeyPackage&, const KeyPackage&) = default;
};

// --- Ratchet tree --------------------------------------------------------------------------------

struct ParentNode {
  static constexpr NodeType kTag = NodeType::Parent;  // as an alternative of Node

  Bytes encryption_key;  // HPKEPublicKey
  Bytes parent_hash;
  std::vector<std::uint32_t> unmerged_leaves;

  static void fields(auto& self, auto& v) {
    v(self.encryption_key, self.parent_hash, self.unmerged_leaves);
  }
  friend bool operator==(const ParentNode&, const ParentNode&) = default;
};

/// struct { NodeType node_type; select (node_type) { leaf: LeafNode; parent: ParentNode; } } Node;
struct Node {
  std::variant<LeafNode, ParentNode> value;

  const LeafNode* leaf() const noexcept { return std::get_if<LeafNode>(&value); }
  const ParentNode* parent() const noexcept { return std::get_if<ParentNode>(&value); }
  LeafNode* leaf() noexcept { return std::get_if<LeafNode>(&value); }
  ParentNode* parent() noexcept { return std::get_if<ParentNode>(&value); }

  static void fields(auto& self, auto& v) { v(self.value); }
  friend bool operator==(const Node&, const Node&) = default;
};

/// The ratchet_tree extension's contents: optional<Node> ratchet_tree<V>, nodes in array order
/// (blank nodes as absent values).
using RatchetTreeNodes = std::vector<std::optional<Node>>;

// --- Update paths --------------------------------------------------------------------------------

struct UpdatePathNode {
  Bytes encryption_key;  // HPKEPublicKey
  std::vector<HpkeCiphertext> encrypted_path_secret;

  static void fields(auto& self, auto& v) { v(self.encryption_key, self.encrypted_path_secret); }
};

struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;

  static void fields(auto& self, auto& v) { v(self.leaf_node, self.nodes); }
};

}  // namespace tovir::mls
