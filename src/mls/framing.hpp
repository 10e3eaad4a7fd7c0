#pragma once
// Message framing: signing framed content, and protecting it for the wire as a PrivateMessage
// (signature inside AEAD encryption under the sender's ratchet key, with the sender's identity
// encrypted separately). The other wire form, a PublicMessage (signature plus a membership tag),
// lives in the conformance library (mls/conformance/public_message.hpp): the worker sends and
// accepts private messages alone (a public message handed to `receive` is refused before it is
// read).
//
// Outgoing and incoming content have distinct types. A sender builds an AuthenticatedContent
// with sign_content (for a commit it then sets the confirmation tag, see transcript.hpp) and
// protects it. A receiver gets a VerifiedContent, which only the verification paths (here
// unprotect_private) can produce: holding one means the message's membership tag or encryption,
// and its signature, were checked. It cannot be copied, so each received message is processed
// once.
//
// Not checked here: the confirmation tag of a received commit (it needs the next epoch's
// confirmation key, which only the group layer derives) and the meaning of the content
// (proposal and commit validity).
//
// Only member senders are supported: content from external or new-member senders is refused in
// both directions. Application content is only ever sent and accepted in a PrivateMessage.
//
// Signing, protecting and receiving check the group id and epoch against the GroupContext they
// are given and refuse a mismatch with InvalidValue; callers that keep older epochs pick the
// right context (and secrets) by looking at the message's group id and epoch first.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/secure.hpp"
#include "mls/cipher_suite.hpp"
#include "mls/error.hpp"
#include "mls/group_context.hpp"
#include "mls/messages.hpp"
#include "mls/secret_tree.hpp"
#include "mls/tree_math.hpp"

namespace tovir::mls {

namespace detail {
struct FramingAccess;  // mls/framing_checks.hpp
}  // namespace detail

/// Label of the content signature (SignWithLabel).
inline constexpr std::string_view kFramedContentTbsLabel = "FramedContentTBS";

/// The signature public key of the member at a leaf of the current epoch's tree; nullopt when
/// that leaf is blank or outside the tree. Passing an empty function is InvalidState.
using MemberSignatureKeys = std::function<std::optional<Bytes>(LeafIndex)>;

/// Content received and verified (by unprotect_private, or verify_public of the conformance
/// library): the sender is the member at sender(), whose signature over the content (bound to the
/// wire format and the GroupContext) is valid, and the message was protected with this epoch's
/// membership key or sender ratchet.
class VerifiedContent {
 public:
  VerifiedContent(VerifiedContent&&) noexcept = default;
  VerifiedContent& operator=(VerifiedContent&&) noexcept = default;
  VerifiedContent(const VerifiedContent&) = delete;
  VerifiedContent& operator=(const VerifiedContent&) = delete;

  LeafIndex sender() const noexcept { return sender_; }
  WireFormat wire_format() const noexcept { return content_.wire_format; }
  ContentType content_type() const noexcept { return content_.content.content_type(); }
  const FramedContent& content() const noexcept { return content_.content; }
  const Bytes& authenticated_data() const noexcept { return content_.content.authenticated_data; }
  /// The signature and, for a commit, its confirmation tag (Nh bytes, not yet checked).
  const FramedContentAuthData& auth() const noexcept { return content_.auth; }
  /// The whole AuthenticatedContent, for proposal references and transcript hashes.
  const AuthenticatedContent& authenticated_content() const noexcept { return content_; }

  /// The application data of application content, else nullptr. Secret.
  const SecretBytes* application_data() const noexcept;
  /// The proposal of proposal content, else nullptr.
  const Proposal* proposal() const noexcept;

 private:
  friend struct detail::FramingAccess;
  VerifiedContent(AuthenticatedContent content, LeafIndex sender)
      : content_(std::move(content)), sender_(sender) {}

  AuthenticatedContent content_;
  LeafIndex sender_;
};

// --- Content authentication ---------------------------------------------------------------------

/// The encoded FramedContentTBS a member signs: version, wire format, content and the
/// GroupContext. Secret, since it holds the content (application data included).
/// TooLarge when it cannot be encoded.
[[nodiscard]] Expected<SecretBytes> encode_framed_content_tbs(WireFormat wire_format,
                                                const FramedContent& content,
                                                const GroupContext& context);

/// Signs `content` for sending as `wire_format` (PublicMessage or PrivateMessage) in the epoch
/// `context` describes, with the sender's signature key. The confirmation tag is left empty: for
/// a commit the caller sets it before protecting. InvalidValue when the sender is not a member,
/// the content type is unknown, the group id or epoch differ from the context's, or application
/// content is meant for a PublicMessage; InvalidKey for an empty key pair.
[[nodiscard]] Expected<AuthenticatedContent> sign_content(WireFormat wire_format, FramedContent content,
                                            const GroupContext& context,
                                            const SignatureKeyPair& signer);

// --- PrivateMessage -------------------------------------------------------------------------------

/// Encrypts signed content as a PrivateMessage: the content, its auth data and no padding under
/// the next key of the sender's handshake (proposal, commit) or application ratchet, the nonce
/// XORed with a fresh random reuse guard; then the sender data under a key derived from
/// `sender_data_secret` and the start of the content ciphertext.
/// Side effect: the sender's ratchet in `secret_tree` moves past the key used (also when a later
/// step fails, so a key is never used twice); the caller persists the tree.
/// InvalidValue when `content` was not signed for a PrivateMessage by a member, or a commit lacks
/// an Nh-byte confirmation tag (or another type has one); InvalidState for a sender outside the
/// tree; Exhausted when the ratchet is used up.
[[nodiscard]] Expected<PrivateMessage> protect_private(const AuthenticatedContent& content,
                                         SecretTree& secret_tree, BytesView sender_data_secret);

/// The sender data of `message` (its sender's leaf, generation and reuse guard), decrypted under
/// `sender_data_secret`; no ratchet is touched. AuthenticationFailed when it does not decrypt
/// (another epoch's secret, or a damaged message); InvalidValue for an unknown content type; a
/// decoding error when the decrypted bytes do not decode.
[[nodiscard]] Expected<SenderData> open_sender_data(const PrivateMessage& message,
                                                    BytesView sender_data_secret);

/// Decrypts and verifies a received PrivateMessage: group id and epoch, the sender data, the
/// content under the sender's ratchet key of that generation, zero padding, and the signature
/// under the sender's key from `signature_keys`.
/// Side effect: only when the message is accepted, the generation's key is deleted from the
/// sender's ratchet in `secret_tree` (and skipped generations kept as its policy allows); on any
/// error the tree is left unchanged. The caller persists the tree.
/// InvalidValue for a mismatched group id or epoch, an unknown content type, a sender leaf
/// without a member, non-zero padding, or a missing or extra confirmation tag; a decoding error
/// (Truncated, ...) when the decrypted sender data or content does not decode;
/// AuthenticationFailed when the sender data or content does not decrypt or the signature does
/// not verify;
/// GenerationUnavailable for a generation already received or no longer kept; GenerationTooFar
/// beyond the ratchet policy's forward distance; InvalidState for a leaf outside the tree.
[[nodiscard]] Expected<VerifiedContent> unprotect_private(const PrivateMessage& message,
                                            const GroupContext& context, SecretTree& secret_tree,
                                            BytesView sender_data_secret,
                                            const MemberSignatureKeys& signature_keys);

}  // namespace tovir::mls
