#pragma once
// PublicMessage framing: signed content protected by a membership tag (a MAC under the epoch's
// membership key over AuthenticatedContentTBM), and its verification.
//
// Part of the conformance library, which the tests and the published test vectors link and the
// worker does not: the worker sends and accepts private messages alone (mls/framing.hpp), and a
// public message handed to `receive` is refused before it is read. Signing and the checks shared
// with private messages live in the framing code of the groups.

#include <cstddef>

#include "common/secure.hpp"
#include "mls/cipher_suite.hpp"
#include "mls/error.hpp"
#include "mls/framing.hpp"
#include "mls/group_context.hpp"
#include "mls/messages.hpp"

namespace tovir::mls {

/// A membership tag is a MAC: Nh bytes.
inline constexpr std::size_t kMembershipTagLength = kHashLength;

/// The PublicMessage of signed content, with its membership tag (MAC under the epoch's
/// membership key over AuthenticatedContentTBM). InvalidValue when `content` was not signed for
/// a PublicMessage by a member, does not belong to `context`'s epoch, or is a commit without an
/// Nh-byte confirmation tag (or another type with one).
[[nodiscard]] Expected<PublicMessage> protect_public(const AuthenticatedContent& content,
                                       const GroupContext& context, BytesView membership_key);

/// Verifies a received PublicMessage from a member: group id and epoch, content type, the
/// membership tag, and the signature under the sender's key from `signature_keys`.
/// InvalidValue for a mismatched group id or epoch, a non-member sender, application content, an
/// unknown content type, a missing or extra confirmation tag, or a sender leaf without a member;
/// AuthenticationFailed when the membership tag or the signature does not verify.
[[nodiscard]] Expected<VerifiedContent> verify_public(const PublicMessage& message, const GroupContext& context,
                                        BytesView membership_key,
                                        const MemberSignatureKeys& signature_keys);

}  // namespace tovir::mls
