#pragma once
// Wire structures of RFC 9420 for proposals, commits, framed content, public and private
// messages, group information, Welcome messages and the MLSMessage envelope. Plain data with one
// field list each (see codec.hpp); protection, verification and processing live elsewhere.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "common/secure.hpp"
#include "mls/cipher_suite.hpp"
#include "mls/codec.hpp"
#include "mls/group_context.hpp"
#include "mls/psk.hpp"
#include "mls/tree_types.hpp"
#include "mls/wire_basics.hpp"

namespace tovir::mls {

// --- Proposals -----------------------------------------------------------------------------------

struct Add {
  static constexpr ProposalType kTag = ProposalType::Add;
  KeyPackage key_package;

  static void fields(auto& self, auto& v) { v(self.key_package); }
  friend bool operator==(const Add&, const Add&) = default;
};

struct Update {
  static constexpr ProposalType kTag = ProposalType::Update;
  LeafNode leaf_node;

  static void fields(auto& self, auto& v) { v(self.leaf_node); }
  friend bool operator==(const Update&, const Update&) = default;
};

struct Remove {
  static constexpr ProposalType kTag = ProposalType::Remove;
  std::uint32_t removed = 0;

  static void fields(auto& self, auto& v) { v(self.removed); }
  friend bool operator==(const Remove&, const Remove&) = default;
};

struct PreSharedKey {
  static constexpr ProposalType kTag = ProposalType::Psk;
  PreSharedKeyId psk;

  static void fields(auto& self, auto& v) { v(self.psk); }
  friend bool operator==(const PreSharedKey&, const PreSharedKey&) = default;
};

struct ReInit {
  static constexpr ProposalType kTag = ProposalType::Reinit;
  Bytes group_id;
  ProtocolVersion version = ProtocolVersion::Mls10;
  CipherSuite cipher_suite = kCipherSuite;
  std::vector<Extension> extensions;

  static void fields(auto& self, auto& v) {
    v(self.group_id, self.version, self.cipher_suite, self.extensions);
  }
  friend bool operator==(const ReInit&, const ReInit&) = default;
};

struct ExternalInit {
  static constexpr ProposalType kTag = ProposalType::ExternalInit;
  Bytes kem_output;

  static void fields(auto& self, auto& v) { v(self.kem_output); }
  friend bool operator==(const ExternalInit&, const ExternalInit&) = default;
};

struct GroupContextExtensions {
  static constexpr ProposalType kTag = ProposalType::GroupContextExtensions;
  std::vector<Extension> extensions;

  static void fields(auto& self, auto& v) { v(self.extensions); }
  friend bool operator==(const GroupContextExtensions&, const GroupContextExtensions&) = default;
};

/// struct { ProposalType proposal_type; select (proposal_type) {...}; } Proposal;
struct Proposal {
  std::variant<Add, Update, Remove, PreSharedKey, ReInit, ExternalInit, GroupContextExtensions>
      value;

  ProposalType type() const noexcept {
    return std::visit([](const auto& p) { return std::decay_t<decltype(p)>::kTag; }, value);
  }

  static void fields(auto& self, auto& v) { v(self.value); }
  friend bool operator==(const Proposal&, const Proposal&) = default;
};

enum class ProposalOrRefType : std::uint8_t {
  Reserved = 0,
  Proposal = 1,
  Reference = 2,
};

struct ProposalByValue {
  static constexpr ProposalOrRefType kTag = ProposalOrRefType::Proposal;
  Proposal proposal;

  static void fields(auto& self, auto& v) { v(self.proposal); }
  friend bool operator==(const ProposalByValue&, const ProposalByValue&) = default;
};

struct ProposalByReference {
  static constexpr ProposalOrRefType kTag = ProposalOrRefType::Reference;
  Bytes reference;  // ProposalRef

  static void fields(auto& self, auto& v) { v(self.reference); }
  friend bool operator==(const ProposalByReference&, const ProposalByReference&) = default;
};

struct ProposalOrRef {
  std::variant<ProposalByValue, ProposalByReference> value;

  static void fields(auto& self, auto& v) { v(self.value); }
  friend bool operator==(const ProposalOrRef&, const ProposalOrRef&) = default;
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;

  static void fields(auto& self, auto& v) { v(self.proposals, self.path); }
};

// --- Framed content ------------------------------------------------------------------------------

enum class SenderType : std::uint8_t {
  Reserved = 0,
  Member = 1,
  External = 2,
  NewMemberProposal = 3,
  NewMemberCommit = 4,
};

struct MemberSender {
  static constexpr SenderType kTag = SenderType::Member;
  std::uint32_t leaf_index = 0;

  static void fields(auto& self, auto& v) { v(self.leaf_index); }
  friend bool operator==(const MemberSender&, const MemberSender&) = default;
};
struct ExternalSender {
  static constexpr SenderType kTag = SenderType::External;
  std::uint32_t sender_index = 0;

  static void fields(auto& self, auto& v) { v(self.sender_index); }
  friend bool operator==(const ExternalSender&, const ExternalSender&) = default;
};
struct NewMemberProposalSender {
  static constexpr SenderType kTag = SenderType::NewMemberProposal;

  static void fields(auto&, auto& v) { v(); }
  friend bool operator==(const NewMemberProposalSender&, const NewMemberProposalSender&) = default;
};
struct NewMemberCommitSender {
  static constexpr SenderType kTag = SenderType::NewMemberCommit;

  static void fields(auto&, auto& v) { v(); }
  friend bool operator==(const NewMemberCommitSender&, const NewMemberCommitSender&) = default;
};

struct Sender {
  std::variant<MemberSender, ExternalSender, NewMemberProposalSender, NewMemberCommitSender> value;

  SenderType type() const noexcept {
    return std::visit([](const auto& s) { return std::decay_t<decltype(s)>::kTag; }, value);
  }

  static void fields(auto& self, auto& v) { v(self.value); }
  friend bool operator==(const Sender&, const Sender&) = default;
};

enum class ContentType : std::uint8_t {
  Reserved = 0,
  Application = 1,
  Proposal = 2,
  Commit = 3,
};

/// The content of a FramedContent, selected by its content type.
struct ApplicationContent {
  static constexpr ContentType kTag = ContentType::Application;
  SecretBytes application_data;

  static void fields(auto& self, auto& v) { v(self.application_data); }
};
struct ProposalContent {
  static constexpr ContentType kTag = ContentType::Proposal;
  Proposal proposal;

  static void fields(auto& self, auto& v) { v(self.proposal); }
};
struct CommitContent {
  static constexpr ContentType kTag = ContentType::Commit;
  Commit commit;

  static void fields(auto& self, auto& v) { v(self.commit); }
};
using Content = std::variant<ApplicationContent, ProposalContent, CommitContent>;

inline ContentType content_type_of(const Content& content) noexcept {
  return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::kTag; }, content);
}

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  Content content;  // content_type + select

  ContentType content_type() const noexcept { return content_type_of(content); }

  static void fields(auto& self, auto& v) {
    v(self.group_id, self.epoch, self.sender, self.authenticated_data, self.content);
  }
};

/// FramedContentAuthData: the signature, and for a commit its confirmation tag. The layout
/// depends on the content type of the FramedContent it belongs to, so it is written and read by
/// the structure that holds both.
struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;  // present on the wire only for commits

  template <class W>
  void write(W& w, ContentType type) const {
    w.opaque(signature);
    if (type == ContentType::Commit) w.opaque(confirmation_tag);
  }
  bool read(tls::Reader& r, ContentType type) {
    BytesView view;
    if (!r.opaque(view)) return false;
    signature.assign(view.begin(), view.end());
    confirmation_tag.clear();
    if (type != ContentType::Commit) return true;
    if (!r.opaque(view)) return false;
    confirmation_tag.assign(view.begin(), view.end());
    return true;
  }
};

/// struct { WireFormat wire_format; FramedContent content; FramedContentAuthData auth; }
/// The unit that is signed, hashed into the transcript and referenced by proposal references.
struct AuthenticatedContent {
  WireFormat wire_format = WireFormat::PrivateMessage;
  FramedContent content;
  FramedContentAuthData auth;

  template <class W>
  void tls_write(W& w) const {
    tls::write(w, wire_format);
    tls::write(w, content);
    auth.write(w, content.content_type());
  }
  bool tls_read(tls::Reader& r) {
    return tls::read(r, wire_format) && tls::read(r, content) &&
           auth.read(r, content.content_type());
  }
};

// --- Messages ------------------------------------------------------------------------------------

/// struct { FramedContent content; FramedContentAuthData auth; optional membership tag } where
/// the membership tag is present exactly for member senders.
struct PublicMessage {
  static constexpr WireFormat kTag = WireFormat::PublicMessage;

  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;  // present on the wire only when the sender is a member

  template <class W>
  void tls_write(W& w) const {
    tls::write(w, content);
    auth.write(w, content.content_type());
    if (content.sender.type() == SenderType::Member) w.opaque(membership_tag);
  }
  bool tls_read(tls::Reader& r) {
    if (!tls::read(r, content) || !auth.read(r, content.content_type())) return false;
    membership_tag.clear();
    if (content.sender.type() != SenderType::Member) return true;
    BytesView view;
    if (!r.opaque(view)) return false;
    membership_tag.assign(view.begin(), view.end());
    return true;
  }
};

struct PrivateMessage {
  static constexpr WireFormat kTag = WireFormat::PrivateMessage;

  Bytes group_id;
  std::uint64_t epoch = 0;
  ContentType content_type = ContentType::Application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;

  static void fields(auto& self, auto& v) {
    v(self.group_id, self.epoch, self.content_type, self.authenticated_data,
      self.encrypted_sender_data, self.ciphertext);
  }
  friend bool operator==(const PrivateMessage&, const PrivateMessage&) = default;
};

/// Bytes of the random reuse guard XORed into the start of each content nonce.
inline constexpr std::size_t kReuseGuardLength = 4;

/// The encrypted header of a PrivateMessage: who sent it, from which ratchet generation, and the
/// reuse guard mixed into the content nonce.
struct SenderData {
  std::uint32_t leaf_index = 0;
  std::uint32_t generation = 0;
  std::array<std::uint8_t, kReuseGuardLength> reuse_guard{};

  static void fields(auto& self, auto& v) { v(self.leaf_index, self.generation, self.reuse_guard); }
  friend bool operator==(const SenderData&, const SenderData&) = default;
};

struct GroupInfo {
  static constexpr WireFormat kTag = WireFormat::GroupInfo;

  GroupContext group_context;
  std::vector<Extension> extensions;
  Bytes confirmation_tag;
  std::uint32_t signer = 0;
  Bytes signature;

  /// GroupInfoTBS: every field but the signature.
  static void tbs_fields(auto& self, auto& v) {
    v(self.group_context, self.extensions, self.confirmation_tag, self.signer);
  }
  static void fields(auto& self, auto& v) {
    tbs_fields(self, v);
    v(self.signature);
  }
  friend bool operator==(const GroupInfo&, const GroupInfo&) = default;
};

struct PathSecret {
  SecretBytes path_secret;

  static void fields(auto& self, auto& v) { v(self.path_secret); }
};

struct GroupSecrets {
  SecretBytes joiner_secret;
  std::optional<PathSecret> path_secret;
  std::vector<PreSharedKeyId> psks;

  static void fields(auto& self, auto& v) { v(self.joiner_secret, self.path_secret, self.psks); }
};

struct EncryptedGroupSecrets {
  Bytes new_member;  // KeyPackageRef
  HpkeCiphertext encrypted_group_secrets;

  static void fields(auto& self, auto& v) { v(self.new_member, self.encrypted_group_secrets); }
};

struct Welcome {
  static constexpr WireFormat kTag = WireFormat::Welcome;

  CipherSuite cipher_suite = kCipherSuite;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;

  static void fields(auto& self, auto& v) {
    v(self.cipher_suite, self.secrets, self.encrypted_group_info);
  }
};

/// struct { ProtocolVersion version = mls10; WireFormat wire_format; select (wire_format) {...} }
/// The version is fixed: decoding refuses any other value (InvalidValue), so a message of
/// another protocol version is never mistaken for one of ours.
struct MlsMessage {
  ProtocolVersion version = ProtocolVersion::Mls10;
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> message;

  WireFormat wire_format() const noexcept {
    return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::kTag; }, message);
  }

  template <class W>
  void tls_write(W& w) const {
    tls::write(w, version);
    tls::write(w, message);
  }
  bool tls_read(tls::Reader& r) {
    if (!tls::read(r, version)) return false;
    if (version != ProtocolVersion::Mls10) return r.fail(Error::InvalidValue);
    return tls::read(r, message);
  }
};

}  // namespace tovir::mls
