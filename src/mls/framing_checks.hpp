#pragma once
// The checks that both wire forms of framed content share, for the framing code alone: the
// private messages of mls/framing.cpp and the public messages of the conformance library
// (mls/conformance/public_message.cpp). Written once here so the two forms cannot drift apart;
// other callers use mls/framing.hpp.

#include <cstdint>
#include <optional>
#include <utility>

#include "common/secure.hpp"
#include "mls/error.hpp"
#include "mls/framing.hpp"
#include "mls/group_context.hpp"
#include "mls/messages.hpp"
#include "mls/tree_math.hpp"

namespace tovir::mls::detail {

/// The one place that creates VerifiedContent, used only by the verification paths.
struct FramingAccess {
  static VerifiedContent make(AuthenticatedContent content, LeafIndex sender) {
    return VerifiedContent(std::move(content), sender);
  }
};

/// The sender's leaf when the sender is a member, else nullopt.
std::optional<LeafIndex> member_leaf(const Sender& sender) noexcept;

/// True when `group_id` and `epoch` are those of `context`.
bool belongs_to_epoch(BytesView group_id, std::uint64_t epoch, const GroupContext& context);

/// A commit carries an Nh-byte confirmation tag; other content carries none.
bool has_expected_confirmation_tag(const FramedContent& content,
                                   const FramedContentAuthData& auth) noexcept;

/// What every outgoing content must satisfy before it is protected as `wire_format`: signed for
/// that wire format by a member, no application content in a PublicMessage, and the confirmation
/// tag its type calls for. InvalidValue otherwise.
[[nodiscard]] Expected<void> check_sendable(const AuthenticatedContent& content,
                                            WireFormat wire_format);

/// AuthenticationFailed unless `signature` is the content signature (FramedContentTBS label)
/// over `tbs` under `public_key`.
[[nodiscard]] Expected<void> check_signature(BytesView tbs, BytesView public_key,
                                             BytesView signature);

/// The signature key of the member at `leaf`: InvalidState for an empty `signature_keys`,
/// InvalidValue when the leaf holds no member.
[[nodiscard]] Expected<Bytes> member_signature_key(const MemberSignatureKeys& signature_keys,
                                                   LeafIndex leaf);

}  // namespace tovir::mls::detail
