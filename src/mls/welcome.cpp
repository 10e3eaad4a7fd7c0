#include "mls/welcome.hpp"

#include <utility>

#include "mls/codec.hpp"
#include "mls/key_schedule.hpp"

namespace tovir::mls {

namespace {
constexpr std::string_view kWelcomeSecretLabel = "welcome";
}  // namespace

Expected<Bytes> encode_group_info_tbs(const GroupInfo& group_info) {
  tls::SizeCounter counter;
  GroupInfo::tbs_fields(group_info, counter);
  if (!counter.ok()) return fail(counter.error());
  Bytes out;
  out.reserve(counter.size());
  tls::Writer w(out);
  GroupInfo::tbs_fields(group_info, w);
  if (!w.ok()) return fail(w.error());
  return out;
}

Expected<void> sign_group_info(GroupInfo& group_info, const SignatureKeyPair& signer) {
  const auto tbs = encode_group_info_tbs(group_info);
  if (!tbs) return fail(tbs.error());
  auto signature = sign_with_label(signer, kGroupInfoSignatureLabel, *tbs);
  if (!signature) return fail(signature.error());
  group_info.signature = std::move(*signature);
  return {};
}

bool verify_group_info_signature(const GroupInfo& group_info, BytesView public_key) {
  const auto tbs = encode_group_info_tbs(group_info);
  if (!tbs) return false;
  return verify_with_label(public_key, kGroupInfoSignatureLabel, *tbs, group_info.signature);
}

Expected<SecretBytes> derive_welcome_secret(BytesView joiner_secret, BytesView psk_secret) {
  const SecretBytes member_prk = kdf_extract(joiner_secret, psk_secret);
  return derive_secret(member_prk, kWelcomeSecretLabel);
}

Expected<Welcome> build_welcome(const GroupInfo& group_info, BytesView joiner_secret,
                                BytesView welcome_secret,
                                std::span<const WelcomeRecipient> recipients) {
  const auto encoded_info = tls::encode(group_info);
  if (!encoded_info) return fail(encoded_info.error());
  const auto key = derive_welcome_key(welcome_secret);
  if (!key) return fail(key.error());

  Welcome welcome;
  welcome.cipher_suite = kCipherSuite;
  auto sealed = aead_seal(key->key, key->nonce, {}, *encoded_info);
  if (!sealed) return fail(sealed.error());
  welcome.encrypted_group_info = std::move(*sealed);

  for (const WelcomeRecipient& recipient : recipients) {
    GroupSecrets secrets;
    secrets.joiner_secret = to_secret(joiner_secret);
    if (recipient.path_secret != nullptr) {
      secrets.path_secret = PathSecret{*recipient.path_secret};
    }
    const auto plaintext = tls::encode_secret(secrets);
    if (!plaintext) return fail(plaintext.error());
    auto ciphertext = encrypt_with_label(recipient.init_key, kWelcomeEncryptionLabel,
                                         welcome.encrypted_group_info, *plaintext);
    if (!ciphertext) return fail(ciphertext.error());
    welcome.secrets.push_back(
        EncryptedGroupSecrets{to_bytes(recipient.key_package_ref), std::move(*ciphertext)});
  }
  return welcome;
}

Expected<GroupSecrets> decrypt_group_secrets(const Welcome& welcome,
                                             const EncryptedGroupSecrets& entry,
                                             const HpkeKeyPair& init_key) {
  const HpkeCiphertext& sealed = entry.encrypted_group_secrets;
  const auto plaintext =
      decrypt_with_label(init_key, kWelcomeEncryptionLabel, welcome.encrypted_group_info,
                         sealed.kem_output, sealed.ciphertext);
  if (!plaintext) return fail(plaintext.error());
  return tls::decode<GroupSecrets>(*plaintext);
}

Expected<GroupInfo> decrypt_group_info(const Welcome& welcome, BytesView welcome_secret) {
  const auto key = derive_welcome_key(welcome_secret);
  if (!key) return fail(key.error());
  const auto plaintext = aead_open(key->key, key->nonce, {}, welcome.encrypted_group_info);
  if (!plaintext) return fail(plaintext.error());
  return tls::decode<GroupInfo>(*plaintext);
}

}  // namespace tovir::mls
