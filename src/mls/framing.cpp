#include "mls/framing.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include "mls/codec.hpp"
#include "mls/framing_checks.hpp"
#include "mls/transcript.hpp"

namespace tovir::mls {

using detail::belongs_to_epoch;
using detail::check_sendable;
using detail::check_signature;
using detail::FramingAccess;
using detail::has_expected_confirmation_tag;
using detail::member_leaf;
using detail::member_signature_key;

const SecretBytes* VerifiedContent::application_data() const noexcept {
  const auto* app = std::get_if<ApplicationContent>(&content_.content.content);
  return app != nullptr ? &app->application_data : nullptr;
}
const Proposal* VerifiedContent::proposal() const noexcept {
  const auto* p = std::get_if<ProposalContent>(&content_.content.content);
  return p != nullptr ? &p->proposal : nullptr;
}

namespace {

using ReuseGuard = std::array<std::uint8_t, kReuseGuardLength>;

// The AAD of the content ciphertext: the PrivateMessage fields in front of the sender data.
struct PrivateContentAad {
  BytesView group_id;
  std::uint64_t epoch = 0;
  ContentType content_type = ContentType::Reserved;
  BytesView authenticated_data;

  Expected<Bytes> encode() const {
    Bytes out;
    tls::Writer w(out);
    w.opaque(group_id);
    tls::write(w, epoch);
    tls::write(w, content_type);
    w.opaque(authenticated_data);
    if (!w.ok()) return fail(w.error());
    return out;
  }
};

// The AAD of the sender data: the first three fields of the PrivateMessage.
Expected<Bytes> encode_sender_data_aad(BytesView group_id, std::uint64_t epoch,
                                       ContentType content_type) {
  Bytes out;
  tls::Writer w(out);
  w.opaque(group_id);
  tls::write(w, epoch);
  tls::write(w, content_type);
  if (!w.ok()) return fail(w.error());
  return out;
}

bool is_known_content_type(ContentType type) noexcept {
  return type == ContentType::Application || type == ContentType::Proposal ||
         type == ContentType::Commit;
}

RatchetKind ratchet_kind(ContentType type) noexcept {
  return type == ContentType::Application ? RatchetKind::Application : RatchetKind::Handshake;
}

ReuseGuard fresh_reuse_guard() {
  const SecretBytes random = random_secret(kReuseGuardLength);
  ReuseGuard guard{};
  std::copy_n(random.begin(), guard.size(), guard.begin());
  return guard;
}

// The ratchet nonce with the reuse guard XORed into its first bytes.
SecretBytes guarded_nonce(BytesView ratchet_nonce, const ReuseGuard& guard) {
  SecretBytes nonce(ratchet_nonce.begin(), ratchet_nonce.end());
  for (std::size_t i = 0; i < guard.size() && i < nonce.size(); ++i) nonce[i] ^= guard[i];
  return nonce;
}

// PrivateMessageContent without padding: the content (without its type, which the
// PrivateMessage carries in clear) followed by the auth data.
Expected<SecretBytes> encode_private_content(const AuthenticatedContent& content) {
  SecretBytes out;
  tls::SecretWriter w(out);
  std::visit([&w](const auto& alternative) { tls::write(w, alternative); },
             content.content.content);
  content.auth.write(w, content.content.content_type());
  if (!w.ok()) return fail(w.error());
  return out;
}

// The inverse: the content selected by `type`, the auth data, then padding that must be all
// zero bytes.
Expected<void> decode_private_content(BytesView plaintext, ContentType type, Content& content,
                              FramedContentAuthData& auth) {
  tls::Reader r(plaintext);
  bool ok = false;
  switch (type) {
    case ContentType::Application:
      ok = tls::read(r, content.emplace<ApplicationContent>());
      break;
    case ContentType::Proposal:
      ok = tls::read(r, content.emplace<ProposalContent>());
      break;
    case ContentType::Commit:
      ok = tls::read(r, content.emplace<CommitContent>());
      break;
    case ContentType::Reserved:
      break;
  }
  if (!ok) return fail(r.ok() ? Error::InvalidValue : r.error());
  if (!auth.read(r, type)) return fail(r.error());
  BytesView padding;
  if (!r.raw(r.remaining(), padding)) return fail(r.error());
  if (std::any_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b != 0; })) {
    return fail(Error::InvalidValue);
  }
  return {};
}

}  // namespace

namespace detail {

std::optional<LeafIndex> member_leaf(const Sender& sender) noexcept {
  const auto* member = std::get_if<MemberSender>(&sender.value);
  if (member == nullptr) return std::nullopt;
  return LeafIndex{member->leaf_index};
}

bool belongs_to_epoch(BytesView group_id, std::uint64_t epoch, const GroupContext& context) {
  return equal(group_id, context.group_id) && epoch == context.epoch;
}

bool has_expected_confirmation_tag(const FramedContent& content,
                                   const FramedContentAuthData& auth) noexcept {
  if (content.content_type() == ContentType::Commit) {
    return auth.confirmation_tag.size() == kConfirmationTagLength;
  }
  return auth.confirmation_tag.empty();
}

Expected<void> check_sendable(const AuthenticatedContent& content, WireFormat wire_format) {
  if (content.wire_format != wire_format) return fail(Error::InvalidValue);
  if (!member_leaf(content.content.sender)) return fail(Error::InvalidValue);
  if (wire_format == WireFormat::PublicMessage &&
      content.content.content_type() == ContentType::Application) {
    return fail(Error::InvalidValue);
  }
  if (!has_expected_confirmation_tag(content.content, content.auth)) {
    return fail(Error::InvalidValue);
  }
  return {};
}

Expected<void> check_signature(BytesView tbs, BytesView public_key, BytesView signature) {
  if (!verify_with_label(public_key, kFramedContentTbsLabel, tbs, signature)) {
    return fail(Error::AuthenticationFailed);
  }
  return {};
}

Expected<Bytes> member_signature_key(const MemberSignatureKeys& signature_keys, LeafIndex leaf) {
  if (!signature_keys) return fail(Error::InvalidState);
  auto key = signature_keys(leaf);
  if (!key) return fail(Error::InvalidValue);
  return std::move(*key);
}

}  // namespace detail

// --- Content authentication ---------------------------------------------------------------------

Expected<SecretBytes> encode_framed_content_tbs(WireFormat wire_format,
                                                const FramedContent& content,
                                                const GroupContext& context) {
  SecretBytes out;
  tls::SecretWriter w(out);
  tls::write(w, ProtocolVersion::Mls10);
  tls::write(w, wire_format);
  tls::write(w, content);
  // Members (and new members committing) bind the signature to the group's current state, so it
  // cannot be replayed into another group or epoch.
  const SenderType sender_type = content.sender.type();
  if (sender_type == SenderType::Member || sender_type == SenderType::NewMemberCommit) {
    tls::write(w, context);
  }
  if (!w.ok()) return fail(w.error());
  return out;
}

Expected<AuthenticatedContent> sign_content(WireFormat wire_format, FramedContent content,
                                            const GroupContext& context,
                                            const SignatureKeyPair& signer) {
  if (wire_format != WireFormat::PublicMessage && wire_format != WireFormat::PrivateMessage) {
    return fail(Error::InvalidValue);
  }
  if (!member_leaf(content.sender)) return fail(Error::InvalidValue);
  if (wire_format == WireFormat::PublicMessage &&
      content.content_type() == ContentType::Application) {
    return fail(Error::InvalidValue);
  }
  if (!belongs_to_epoch(content.group_id, content.epoch, context)) {
    return fail(Error::InvalidValue);
  }
  auto tbs = encode_framed_content_tbs(wire_format, content, context);
  if (!tbs) return fail(tbs.error());
  auto signature = sign_with_label(signer, kFramedContentTbsLabel, *tbs);
  if (!signature) return fail(signature.error());

  AuthenticatedContent out;
  out.wire_format = wire_format;
  out.content = std::move(content);
  out.auth.signature = std::move(*signature);
  return out;
}

// --- PrivateMessage -------------------------------------------------------------------------------

Expected<PrivateMessage> protect_private(const AuthenticatedContent& content,
                                         SecretTree& secret_tree, BytesView sender_data_secret) {
  if (auto s = check_sendable(content, WireFormat::PrivateMessage); !s) return fail(s.error());
  const FramedContent& framed = content.content;
  const LeafIndex leaf = *member_leaf(framed.sender);
  const ContentType type = framed.content_type();

  auto plaintext = encode_private_content(content);
  if (!plaintext) return fail(plaintext.error());
  const auto content_aad =
      PrivateContentAad{framed.group_id, framed.epoch, type, framed.authenticated_data}.encode();
  if (!content_aad) return fail(content_aad.error());
  auto sender_data_aad = encode_sender_data_aad(framed.group_id, framed.epoch, type);
  if (!sender_data_aad) return fail(sender_data_aad.error());

  // From here on the ratchet has moved: a failure below never leads to a key being reused.
  auto key = secret_tree.next_sending_key(leaf, ratchet_kind(type));
  if (!key) return fail(key.error());
  const ReuseGuard guard = fresh_reuse_guard();
  const SecretBytes nonce = guarded_nonce(key->nonce, guard);
  auto ciphertext = aead_seal(key->key, nonce, *content_aad, *plaintext);
  if (!ciphertext) return fail(ciphertext.error());

  const SenderData sender_data{leaf.value, key->generation, guard};
  auto encoded_sender_data = tls::encode(sender_data);
  if (!encoded_sender_data) return fail(encoded_sender_data.error());
  auto sender_data_key = derive_sender_data_key(sender_data_secret, *ciphertext);
  if (!sender_data_key) return fail(sender_data_key.error());
  auto encrypted_sender_data = aead_seal(sender_data_key->key, sender_data_key->nonce,
                                         *sender_data_aad, *encoded_sender_data);
  if (!encrypted_sender_data) return fail(encrypted_sender_data.error());

  PrivateMessage out;
  out.group_id = framed.group_id;
  out.epoch = framed.epoch;
  out.content_type = type;
  out.authenticated_data = framed.authenticated_data;
  out.encrypted_sender_data = std::move(*encrypted_sender_data);
  out.ciphertext = std::move(*ciphertext);
  return out;
}

Expected<SenderData> open_sender_data(const PrivateMessage& message,
                                      BytesView sender_data_secret) {
  if (!is_known_content_type(message.content_type)) return fail(Error::InvalidValue);
  auto aad = encode_sender_data_aad(message.group_id, message.epoch, message.content_type);
  if (!aad) return fail(aad.error());
  auto key = derive_sender_data_key(sender_data_secret, message.ciphertext);
  if (!key) return fail(key.error());
  auto plain = aead_open(key->key, key->nonce, *aad, message.encrypted_sender_data);
  if (!plain) return fail(plain.error());
  return tls::decode<SenderData>(*plain);
}

Expected<VerifiedContent> unprotect_private(const PrivateMessage& message,
                                            const GroupContext& context, SecretTree& secret_tree,
                                            BytesView sender_data_secret,
                                            const MemberSignatureKeys& signature_keys) {
  if (!belongs_to_epoch(message.group_id, message.epoch, context)) {
    return fail(Error::InvalidValue);
  }
  const ContentType type = message.content_type;
  if (!is_known_content_type(type)) return fail(Error::InvalidValue);

  // Sender data: who sent it, from which generation, with which reuse guard.
  auto sender_data = open_sender_data(message, sender_data_secret);
  if (!sender_data) return fail(sender_data.error());
  const LeafIndex leaf{sender_data->leaf_index};

  // The leaf must hold a member; its key is needed for the signature anyway.
  auto public_key = member_signature_key(signature_keys, leaf);
  if (!public_key) return fail(public_key.error());

  // The ratchet is advanced on a copy that replaces the caller's tree only once the message is
  // accepted, so a message that fails any check consumes no key.
  SecretTree next_tree = secret_tree;
  auto key = next_tree.receiving_key(leaf, ratchet_kind(type), sender_data->generation);
  if (!key) return fail(key.error());
  const SecretBytes nonce = guarded_nonce(key->nonce, sender_data->reuse_guard);
  const auto content_aad =
      PrivateContentAad{message.group_id, message.epoch, type, message.authenticated_data}
          .encode();
  if (!content_aad) return fail(content_aad.error());
  auto plaintext = aead_open(key->key, nonce, *content_aad, message.ciphertext);
  if (!plaintext) return fail(plaintext.error());

  AuthenticatedContent received;
  received.wire_format = WireFormat::PrivateMessage;
  FramedContent& framed = received.content;
  framed.group_id = message.group_id;
  framed.epoch = message.epoch;
  framed.sender.value = MemberSender{leaf.value};
  framed.authenticated_data = message.authenticated_data;
  if (auto s = decode_private_content(*plaintext, type, framed.content, received.auth); !s) {
    return fail(s.error());
  }
  if (!has_expected_confirmation_tag(framed, received.auth)) return fail(Error::InvalidValue);

  auto tbs = encode_framed_content_tbs(WireFormat::PrivateMessage, framed, context);
  if (!tbs) return fail(tbs.error());
  if (auto s = check_signature(*tbs, *public_key, received.auth.signature); !s) {
    return fail(s.error());
  }

  secret_tree = std::move(next_tree);
  return FramingAccess::make(std::move(received), leaf);
}

}  // namespace tovir::mls
