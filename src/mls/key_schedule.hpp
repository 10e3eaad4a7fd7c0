#pragma once
// The epoch key schedule: from the previous epoch's init secret, the commit secret, the PSK
// secret and the new GroupContext to every secret of the new epoch; plus the exporter, the
// external key pair and the Welcome key.
//
// Callers delete what they no longer need: the joiner and welcome secrets are only needed while
// a Welcome is built or read, and the init secret only until the next epoch is derived.

#include <cstddef>
#include <string_view>

#include "common/secure.hpp"
#include "mls/cipher_suite.hpp"
#include "mls/error.hpp"
#include "mls/group_context.hpp"

namespace tovir::mls {

struct EpochSecrets {
  SecretBytes joiner_secret;
  SecretBytes welcome_secret;
  SecretBytes sender_data_secret;
  SecretBytes encryption_secret;
  SecretBytes exporter_secret;
  SecretBytes external_secret;
  SecretBytes confirmation_key;
  SecretBytes membership_key;
  SecretBytes resumption_psk;
  SecretBytes epoch_authenticator;
  /// This epoch's init secret: the first input of the next epoch's schedule.
  SecretBytes init_secret;
};

/// Nh zero bytes: the commit secret of a commit without a path, and the PSK secret of an epoch
/// without pre-shared keys.
SecretBytes zero_secret();

/// ExpandWithLabel(Extract(salt = previous_init_secret, ikm = commit_secret), "joiner",
/// GroupContext, Nh). Errors only when the GroupContext cannot be encoded.
[[nodiscard]] Expected<SecretBytes> derive_joiner_secret(BytesView previous_init_secret,
                                           BytesView commit_secret, const GroupContext& context);

/// Every epoch secret from the joiner secret (the path a new member takes from a Welcome).
/// The result's joiner_secret is a copy of the input.
[[nodiscard]] Expected<EpochSecrets> derive_epoch_secrets_from_joiner(BytesView joiner_secret,
                                                        BytesView psk_secret,
                                                        const GroupContext& context);

/// Every epoch secret of the epoch described by `context` (the path of existing members).
[[nodiscard]] Expected<EpochSecrets> derive_epoch_secrets(BytesView previous_init_secret,
                                            BytesView commit_secret, BytesView psk_secret,
                                            const GroupContext& context);

/// MLS-Exporter: ExpandWithLabel(DeriveSecret(exporter_secret, label), "exported",
/// Hash(context), length). TooLarge when `length` exceeds kMaxExpandLength.
[[nodiscard]] Expected<SecretBytes> mls_exporter(BytesView exporter_secret, std::string_view label,
                                   BytesView context, std::size_t length);

/// The group's external HPKE key pair: DeriveKeyPair(external_secret).
[[nodiscard]] Expected<HpkeKeyPair> derive_external_key_pair(BytesView external_secret);

/// The AEAD key and nonce that protect a Welcome's GroupInfo.
struct WelcomeKey {
  SecretBytes key;
  SecretBytes nonce;
};
[[nodiscard]] Expected<WelcomeKey> derive_welcome_key(BytesView welcome_secret);

}  // namespace tovir::mls
