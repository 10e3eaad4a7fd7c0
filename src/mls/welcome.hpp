#pragma once
// Welcome messages: the signed GroupInfo of the epoch a new member joins, encrypted under a key
// derived from the epoch's welcome secret, and for each new member the GroupSecrets (joiner
// secret, optional path secret, PSK ids) encrypted to the init key of its key package.
//
// These are the cryptographic steps only; which key package a Welcome is for, the tree and the
// resulting group state are the group layer's business.

#include <optional>
#include <span>
#include <string_view>

#include "common/secure.hpp"
#include "mls/cipher_suite.hpp"
#include "mls/error.hpp"
#include "mls/messages.hpp"

namespace tovir::mls {

/// Label of the GroupInfo signature (SignWithLabel).
inline constexpr std::string_view kGroupInfoSignatureLabel = "GroupInfoTBS";
/// Label of the GroupSecrets encryption (EncryptWithLabel).
inline constexpr std::string_view kWelcomeEncryptionLabel = "Welcome";

/// The encoded GroupInfoTBS: every field of `group_info` but the signature.
[[nodiscard]] Expected<Bytes> encode_group_info_tbs(const GroupInfo& group_info);
/// Signs `group_info` in place (its signature field is replaced).
[[nodiscard]] Expected<void> sign_group_info(GroupInfo& group_info, const SignatureKeyPair& signer);
/// True when the signature of `group_info` verifies under `public_key`.
bool verify_group_info_signature(const GroupInfo& group_info, BytesView public_key);

/// welcome_secret = DeriveSecret(KDF.Extract(joiner_secret, psk_secret), "welcome"): the same
/// value the key schedule derives, needed before the GroupContext is known.
[[nodiscard]] Expected<SecretBytes> derive_welcome_secret(BytesView joiner_secret, BytesView psk_secret);

/// A new member a Welcome is encrypted to.
struct WelcomeRecipient {
  BytesView key_package_ref;
  BytesView init_key;
  /// The path secret of the lowest node above both the committer and this member, when the
  /// commit had an update path.
  const SecretBytes* path_secret = nullptr;
};

/// The Welcome for `recipients`: `group_info` (already signed) encrypted under the welcome key
/// of `welcome_secret` with empty associated data, and each recipient's GroupSecrets (with
/// `joiner_secret`, no PSKs) encrypted to its init key with the encrypted GroupInfo as context.
[[nodiscard]] Expected<Welcome> build_welcome(const GroupInfo& group_info, BytesView joiner_secret,
                                BytesView welcome_secret,
                                std::span<const WelcomeRecipient> recipients);

/// The GroupSecrets of one entry of `welcome`, decrypted with the private init key of the key
/// package the entry names. AuthenticationFailed when it does not decrypt; decoding errors when
/// the plaintext is not exactly one GroupSecrets.
[[nodiscard]] Expected<GroupSecrets> decrypt_group_secrets(const Welcome& welcome,
                                             const EncryptedGroupSecrets& entry,
                                             const HpkeKeyPair& init_key);

/// The GroupInfo of `welcome`, decrypted under the welcome key of `welcome_secret`. Its signature
/// is not checked here. AuthenticationFailed when it does not decrypt; decoding errors when the
/// plaintext is not exactly one GroupInfo.
[[nodiscard]] Expected<GroupInfo> decrypt_group_info(const Welcome& welcome, BytesView welcome_secret);

}  // namespace tovir::mls
