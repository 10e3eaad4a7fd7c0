#include "mls/key_schedule.hpp"

#include <utility>

#include "mls/codec.hpp"

namespace tovir::mls {

namespace {
// Labels of the secrets derived from the epoch secret.
constexpr std::string_view kSenderDataLabel = "sender data";
constexpr std::string_view kEncryptionLabel = "encryption";
constexpr std::string_view kExporterLabel = "exporter";
constexpr std::string_view kExternalLabel = "external";
constexpr std::string_view kConfirmLabel = "confirm";
constexpr std::string_view kMembershipLabel = "membership";
constexpr std::string_view kResumptionLabel = "resumption";
constexpr std::string_view kAuthenticationLabel = "authentication";
constexpr std::string_view kInitLabel = "init";

Expected<void> derive_into(SecretBytes& out, BytesView epoch_secret, std::string_view label) {
  auto s = derive_secret(epoch_secret, label);
  if (!s) return fail(s.error());
  out = std::move(*s);
  return {};
}
}  // namespace

SecretBytes zero_secret() { return SecretBytes(kHashLength, 0); }

Expected<SecretBytes> derive_joiner_secret(BytesView previous_init_secret,
                                           BytesView commit_secret, const GroupContext& context) {
  const auto encoded = tls::encode(context);
  if (!encoded) return fail(encoded.error());
  const SecretBytes prk = kdf_extract(previous_init_secret, commit_secret);
  return expand_with_label(prk, "joiner", *encoded, kHashLength);
}

Expected<EpochSecrets> derive_epoch_secrets_from_joiner(BytesView joiner_secret,
                                                        BytesView psk_secret,
                                                        const GroupContext& context) {
  const auto encoded = tls::encode(context);
  if (!encoded) return fail(encoded.error());
  const SecretBytes member_prk = kdf_extract(joiner_secret, psk_secret);

  EpochSecrets out;
  out.joiner_secret = to_secret(joiner_secret);
  if (auto s = derive_into(out.welcome_secret, member_prk, "welcome"); !s) return fail(s.error());
  const auto epoch_secret = expand_with_label(member_prk, "epoch", *encoded, kHashLength);
  if (!epoch_secret) return fail(epoch_secret.error());

  const std::pair<SecretBytes*, std::string_view> derived[] = {
      {&out.sender_data_secret, kSenderDataLabel},
      {&out.encryption_secret, kEncryptionLabel},
      {&out.exporter_secret, kExporterLabel},
      {&out.external_secret, kExternalLabel},
      {&out.confirmation_key, kConfirmLabel},
      {&out.membership_key, kMembershipLabel},
      {&out.resumption_psk, kResumptionLabel},
      {&out.epoch_authenticator, kAuthenticationLabel},
      {&out.init_secret, kInitLabel},
  };
  for (const auto& [target, label] : derived) {
    if (auto s = derive_into(*target, *epoch_secret, label); !s) return fail(s.error());
  }
  return out;
}

Expected<EpochSecrets> derive_epoch_secrets(BytesView previous_init_secret,
                                            BytesView commit_secret, BytesView psk_secret,
                                            const GroupContext& context) {
  const auto joiner = derive_joiner_secret(previous_init_secret, commit_secret, context);
  if (!joiner) return fail(joiner.error());
  return derive_epoch_secrets_from_joiner(*joiner, psk_secret, context);
}

Expected<SecretBytes> mls_exporter(BytesView exporter_secret, std::string_view label,
                                   BytesView context, std::size_t length) {
  const auto secret = derive_secret(exporter_secret, label);
  if (!secret) return fail(secret.error());
  return expand_with_label(*secret, "exported", hash(context), length);
}

Expected<HpkeKeyPair> derive_external_key_pair(BytesView external_secret) {
  return HpkeKeyPair::derive(external_secret);
}

Expected<WelcomeKey> derive_welcome_key(BytesView welcome_secret) {
  auto key = expand_with_label(welcome_secret, "key", {}, kAeadKeyLength);
  if (!key) return fail(key.error());
  auto nonce = expand_with_label(welcome_secret, "nonce", {}, kAeadNonceLength);
  if (!nonce) return fail(nonce.error());
  return WelcomeKey{std::move(*key), std::move(*nonce)};
}

}  // namespace tovir::mls
