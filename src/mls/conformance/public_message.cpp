#include "mls/conformance/public_message.hpp"

#include <utility>

#include "mls/codec.hpp"
#include "mls/framing_checks.hpp"

namespace tovir::mls {

using detail::belongs_to_epoch;
using detail::check_sendable;
using detail::check_signature;
using detail::FramingAccess;
using detail::has_expected_confirmation_tag;
using detail::member_leaf;
using detail::member_signature_key;

namespace {

// Appends the auth data to an encoded FramedContentTBS, giving AuthenticatedContentTBM.
Expected<void> append_auth(SecretBytes& tbs, const FramedContent& content,
                   const FramedContentAuthData& auth) {
  tls::SecretWriter w(tbs);
  auth.write(w, content.content_type());
  if (!w.ok()) return fail(w.error());
  return {};
}

}  // namespace

Expected<PublicMessage> protect_public(const AuthenticatedContent& content,
                                       const GroupContext& context, BytesView membership_key) {
  if (auto s = check_sendable(content, WireFormat::PublicMessage); !s) return fail(s.error());
  if (!belongs_to_epoch(content.content.group_id, content.content.epoch, context)) {
    return fail(Error::InvalidValue);
  }
  auto tbm = encode_framed_content_tbs(content.wire_format, content.content, context);
  if (!tbm) return fail(tbm.error());
  if (auto s = append_auth(*tbm, content.content, content.auth); !s) return fail(s.error());

  PublicMessage out;
  out.content = content.content;
  out.auth = content.auth;
  out.membership_tag = to_bytes(mac(membership_key, *tbm));
  return out;
}

Expected<VerifiedContent> verify_public(const PublicMessage& message, const GroupContext& context,
                                        BytesView membership_key,
                                        const MemberSignatureKeys& signature_keys) {
  const FramedContent& framed = message.content;
  const auto leaf = member_leaf(framed.sender);
  if (!leaf) return fail(Error::InvalidValue);
  if (!belongs_to_epoch(framed.group_id, framed.epoch, context)) return fail(Error::InvalidValue);
  if (framed.content_type() == ContentType::Application) return fail(Error::InvalidValue);
  if (!has_expected_confirmation_tag(framed, message.auth)) return fail(Error::InvalidValue);

  auto tbm = encode_framed_content_tbs(WireFormat::PublicMessage, framed, context);
  if (!tbm) return fail(tbm.error());
  const std::size_t tbs_size = tbm->size();
  if (auto s = append_auth(*tbm, framed, message.auth); !s) return fail(s.error());
  if (!verify_mac(membership_key, *tbm, message.membership_tag)) {
    return fail(Error::AuthenticationFailed);
  }

  auto public_key = member_signature_key(signature_keys, *leaf);
  if (!public_key) return fail(public_key.error());
  const BytesView tbs = BytesView(*tbm).first(tbs_size);
  if (auto s = check_signature(tbs, *public_key, message.auth.signature); !s) {
    return fail(s.error());
  }

  AuthenticatedContent verified;
  verified.wire_format = WireFormat::PublicMessage;
  verified.content = framed;
  verified.auth = message.auth;
  return FramingAccess::make(std::move(verified), *leaf);
}

}  // namespace tovir::mls
