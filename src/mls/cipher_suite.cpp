#include "mls/cipher_suite.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <climits>
#include <initializer_list>
#include <memory>
#include <new>

#include "crypto/library.hpp"
#include "crypto/openssl_cipher.hpp"
#include "crypto/sha256.hpp"
#include "platform/random.hpp"

namespace tovir::mls {

namespace {

using Parts = std::initializer_list<BytesView>;

static_assert(crypto::kSha256Length == kHashLength);
static_assert(crypto_auth_hmacsha256_BYTES == kHashLength);
static_assert(crypto_sign_PUBLICKEYBYTES == kSignaturePublicKeyLength);
static_assert(crypto_sign_SEEDBYTES == kSignatureSeedLength);
static_assert(crypto_sign_BYTES == kSignatureLength);
static_assert(crypto_sign_SECRETKEYBYTES == kSignatureSeedLength + kSignaturePublicKeyLength);
static_assert(crypto_scalarmult_curve25519_BYTES == kKemPublicKeyLength);
static_assert(crypto_scalarmult_curve25519_SCALARBYTES == kKemPrivateKeyLength);

// Clears a libsodium streaming state, which holds key material for HMAC.
template <class State>
struct WipeOnExit {
  State& state;
  ~WipeOnExit() { sodium_memzero(&state, sizeof state); }
};

// libsodium declares the HMAC key pointer non-null even for an empty key (an empty HKDF salt).
const std::uint8_t* key_pointer(BytesView key) noexcept {
  static constexpr std::uint8_t kNoKey = 0;
  return key.empty() ? &kNoKey : key.data();
}

void hmac_parts(std::uint8_t out[kHashLength], BytesView key, Parts parts) noexcept {
  crypto_auth_hmacsha256_state st;
  WipeOnExit<crypto_auth_hmacsha256_state> wipe_st{st};
  crypto_auth_hmacsha256_init(&st, key_pointer(key), key.size());
  for (BytesView p : parts) crypto_auth_hmacsha256_update(&st, p.data(), p.size());
  crypto_auth_hmacsha256_final(&st, out);
}

SecretBytes extract_parts(BytesView salt, Parts ikm_parts) {
  crypto::init_libraries();
  SecretBytes out(kHashLength);
  hmac_parts(out.data(), salt, ikm_parts);
  return out;
}

// The HMAC state right after the key: what HKDF-Expand starts every block from.
void keyed_state(crypto_auth_hmacsha256_state& st, BytesView prk) noexcept {
  crypto::init_libraries();
  crypto_auth_hmacsha256_init(&st, key_pointer(prk), prk.size());
}

// HKDF-Expand from a keyed HMAC state, with the info given in pieces so that labelled inputs
// need not be concatenated.
Expected<SecretBytes> expand_parts(const crypto_auth_hmacsha256_state& keyed, Parts info_parts,
                                   std::size_t length) {
  if (length > kMaxExpandLength) return fail(Error::TooLarge);
  SecretBytes out;
  out.reserve(length);
  std::array<std::uint8_t, kHashLength> block{};
  std::size_t block_length = 0;
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    crypto_auth_hmacsha256_state st = keyed;
    WipeOnExit<crypto_auth_hmacsha256_state> wipe_st{st};
    crypto_auth_hmacsha256_update(&st, block.data(), block_length);
    for (BytesView p : info_parts) crypto_auth_hmacsha256_update(&st, p.data(), p.size());
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, block.data());
    block_length = kHashLength;
    const std::size_t take = std::min(kHashLength, length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
  }
  sodium_memzero(block.data(), block.size());
  return out;
}

Expected<SecretBytes> expand_parts(BytesView prk, Parts info_parts, std::size_t length) {
  crypto_auth_hmacsha256_state keyed;
  WipeOnExit<crypto_auth_hmacsha256_state> wipe_keyed{keyed};
  keyed_state(keyed, prk);
  return expand_parts(keyed, info_parts, length);
}

std::array<std::uint8_t, 2> be16(std::size_t v) noexcept {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// label<V> of an MLS labelled structure: "MLS 1.0 " + label, written as two pieces.
template <class Buffer>
Expected<void> append_mls_label(Buffer& out, std::string_view label) {
  const auto prefix = tls::encode_varint(kMlsLabelPrefix.size() + label.size());
  if (prefix.size == 0) return fail(Error::TooLarge);
  const BytesView parts[] = {prefix.view(), as_bytes(kMlsLabelPrefix), as_bytes(label)};
  for (BytesView p : parts) out.insert(out.end(), p.begin(), p.end());
  return {};
}

template <class Buffer>
Expected<void> append_opaque(Buffer& out, BytesView value) {
  const auto prefix = tls::encode_varint(value.size());
  if (prefix.size == 0) return fail(Error::TooLarge);
  out.insert(out.end(), prefix.bytes.begin(),
             prefix.bytes.begin() + static_cast<std::ptrdiff_t>(prefix.size));
  out.insert(out.end(), value.begin(), value.end());
  return {};
}

// The encoding of struct { opaque label<V> = "MLS 1.0 " + label; opaque content<V>; }, the
// shape shared by SignContent and EncryptContext. The content signed for an application message
// includes its plaintext, so the buffer is a wiping one.
Expected<SecretBytes> mls_labeled_content(std::string_view label, BytesView content) {
  SecretBytes out;
  out.reserve(2 * 4 + kMlsLabelPrefix.size() + label.size() + content.size());
  if (auto s = append_mls_label(out, label); !s) return fail(s.error());
  if (auto s = append_opaque(out, content); !s) return fail(s.error());
  return out;
}

// --- X25519 and the DHKEM ------------------------------------------------------------------------

constexpr std::string_view kHpkeVersionLabel = "HPKE-v1";
// suite_id of the KEM ("KEM" || kem_id) and of the whole HPKE suite ("HPKE" || kem || kdf || aead).
constexpr std::array<std::uint8_t, 5> kKemSuiteId = {'K', 'E', 'M', hpke::kKemId >> 8,
                                                     hpke::kKemId & 0xff};
constexpr std::array<std::uint8_t, 10> kHpkeSuiteId = {
    'H', 'P', 'K', 'E', hpke::kKemId >> 8, hpke::kKemId & 0xff, hpke::kKdfId >> 8,
    hpke::kKdfId & 0xff, hpke::kAeadId >> 8, hpke::kAeadId & 0xff};

SecretBytes labeled_extract(BytesView suite_id, BytesView salt, std::string_view label,
                            BytesView ikm) {
  return extract_parts(salt, {as_bytes(kHpkeVersionLabel), suite_id, as_bytes(label), ikm});
}

Expected<SecretBytes> labeled_expand(BytesView suite_id, BytesView prk, std::string_view label,
                                     BytesView info, std::size_t length) {
  if (length > kMaxExpandLength) return fail(Error::TooLarge);
  const auto length_bytes = be16(length);
  return expand_parts(prk, {length_bytes, as_bytes(kHpkeVersionLabel), suite_id, as_bytes(label), info},
                      length);
}

Bytes x25519_public_key(BytesView private_key) {
  crypto::init_libraries();
  Bytes pk(kKemPublicKeyLength);
  crypto_scalarmult_curve25519_base(pk.data(), private_key.data());
  return pk;
}

// DH(sk, pk); an all-zero result (a low-order public key) is refused.
Expected<SecretBytes> x25519(BytesView private_key, BytesView public_key) {
  if (private_key.size() != kKemPrivateKeyLength || public_key.size() != kKemPublicKeyLength) {
    return fail(Error::InvalidKey);
  }
  crypto::init_libraries();
  SecretBytes shared(kKemSecretLength);
  if (crypto_scalarmult_curve25519(shared.data(), private_key.data(), public_key.data()) != 0 ||
      sodium_is_zero(shared.data(), shared.size()) != 0) {
    return fail(Error::InvalidKey);
  }
  return shared;
}

Expected<SecretBytes> extract_and_expand(BytesView dh, BytesView enc, BytesView recipient_pk) {
  const SecretBytes eae_prk = labeled_extract(kKemSuiteId, {}, "eae_prk", dh);
  Bytes kem_context;
  kem_context.reserve(enc.size() + recipient_pk.size());
  kem_context.insert(kem_context.end(), enc.begin(), enc.end());
  kem_context.insert(kem_context.end(), recipient_pk.begin(), recipient_pk.end());
  return labeled_expand(kKemSuiteId, eae_prk, "shared_secret", kem_context, kKemSecretLength);
}

Expected<hpke::Encapsulation> encap_with(BytesView recipient_public_key,
                                         const HpkeKeyPair& ephemeral) {
  auto dh = x25519(ephemeral.private_key, recipient_public_key);
  if (!dh) return fail(dh.error());
  auto shared = extract_and_expand(*dh, ephemeral.public_key, recipient_public_key);
  if (!shared) return fail(shared.error());
  return hpke::Encapsulation{std::move(*shared), ephemeral.public_key};
}

// --- AES-128-GCM through OpenSSL -----------------------------------------------------------------

Expected<void> check_aead_inputs(BytesView key, BytesView nonce, BytesView aad, BytesView text) {
  if (key.size() != kAeadKeyLength || nonce.size() != kAeadNonceLength) {
    return fail(Error::InvalidKey);
  }
  if (aad.size() > kMaxAeadInputLength || text.size() > kMaxAeadInputLength) {
    return fail(Error::TooLarge);
  }
  return {};
}

}  // namespace

// --- Randomness, hash, MAC, KDF ------------------------------------------------------------------

SecretBytes random_secret(std::size_t length) {
  SecretBytes out(length);
  platform::random_bytes(out);
  return out;
}

Bytes hash(BytesView data) {
  const crypto::Sha256Digest digest = crypto::sha256(data);
  return Bytes(digest.begin(), digest.end());
}

SecretBytes mac(BytesView key, BytesView data) { return extract_parts(key, {data}); }

bool verify_mac(BytesView key, BytesView data, BytesView tag) {
  const SecretBytes expected = mac(key, data);
  return constant_time_equal(expected, tag);
}

SecretBytes kdf_extract(BytesView salt, BytesView ikm) { return extract_parts(salt, {ikm}); }

Expected<SecretBytes> kdf_expand(BytesView prk, BytesView info, std::size_t length) {
  return expand_parts(prk, {info}, length);
}

namespace {

Expected<SecretBytes> expand_label_parts(const crypto_auth_hmacsha256_state& keyed,
                                         std::string_view label, BytesView context,
                                         std::size_t length) {
  if (length > kMaxExpandLength) return fail(Error::TooLarge);
  const auto length_bytes = be16(length);
  const auto label_prefix = tls::encode_varint(kMlsLabelPrefix.size() + label.size());
  const auto context_prefix = tls::encode_varint(context.size());
  if (label_prefix.size == 0 || context_prefix.size == 0) return fail(Error::TooLarge);
  return expand_parts(keyed,
                      {length_bytes, label_prefix.view(), as_bytes(kMlsLabelPrefix),
                       as_bytes(label), context_prefix.view(), context},
                      length);
}

std::array<std::uint8_t, 4> generation_context(std::uint32_t generation) noexcept {
  return {static_cast<std::uint8_t>(generation >> 24), static_cast<std::uint8_t>(generation >> 16),
          static_cast<std::uint8_t>(generation >> 8), static_cast<std::uint8_t>(generation)};
}

// The HMAC state object lives in ExpandKey's byte storage, created there by the constructor.
const crypto_auth_hmacsha256_state& state_of(
    const std::array<std::uint8_t, ExpandKey::kStateSize>& raw) {
  return *std::launder(reinterpret_cast<const crypto_auth_hmacsha256_state*>(raw.data()));
}

}  // namespace

static_assert(sizeof(crypto_auth_hmacsha256_state) == ExpandKey::kStateSize);
static_assert(alignof(crypto_auth_hmacsha256_state) <= ExpandKey::kStateAlignment);

ExpandKey::ExpandKey(BytesView secret) noexcept {
  keyed_state(*::new (state_.data()) crypto_auth_hmacsha256_state, secret);
}

ExpandKey::~ExpandKey() { sodium_memzero(state_.data(), state_.size()); }

Expected<SecretBytes> ExpandKey::expand_with_label(std::string_view label, BytesView context,
                                                   std::size_t length) const {
  return expand_label_parts(state_of(state_), label, context, length);
}

Expected<SecretBytes> ExpandKey::derive_tree_secret(std::string_view label,
                                                    std::uint32_t generation,
                                                    std::size_t length) const {
  return expand_label_parts(state_of(state_), label, generation_context(generation), length);
}

Expected<SecretBytes> expand_with_label(BytesView secret, std::string_view label,
                                        BytesView context, std::size_t length) {
  return ExpandKey(secret).expand_with_label(label, context, length);
}

Expected<SecretBytes> derive_secret(BytesView secret, std::string_view label) {
  return expand_with_label(secret, label, {}, kHashLength);
}

Expected<SecretBytes> derive_tree_secret(BytesView secret, std::string_view label,
                                         std::uint32_t generation, std::size_t length) {
  return ExpandKey(secret).derive_tree_secret(label, generation, length);
}

Expected<Bytes> ref_hash(std::string_view label, BytesView value) {
  Bytes input;
  input.reserve(2 * 4 + label.size() + value.size());
  if (auto s = append_opaque(input, as_bytes(label)); !s) return fail(s.error());
  if (auto s = append_opaque(input, value); !s) return fail(s.error());
  return hash(input);
}

Expected<Bytes> make_key_package_ref(BytesView encoded_key_package) {
  return ref_hash(kKeyPackageRefLabel, encoded_key_package);
}

Expected<Bytes> make_proposal_ref(BytesView encoded_authenticated_content) {
  return ref_hash(kProposalRefLabel, encoded_authenticated_content);
}

// --- Signatures ----------------------------------------------------------------------------------

SignatureKeyPair SignatureKeyPair::generate() {
  const SecretBytes seed = random_secret(kSignatureSeedLength);
  return *from_seed(seed);
}

Expected<SignatureKeyPair> SignatureKeyPair::from_seed(BytesView seed) {
  if (seed.size() != kSignatureSeedLength) return fail(Error::InvalidKey);
  crypto::init_libraries();
  SignatureKeyPair pair;
  pair.expanded_.resize(crypto_sign_SECRETKEYBYTES);
  std::array<std::uint8_t, kSignaturePublicKeyLength> pk{};
  crypto_sign_seed_keypair(pk.data(), pair.expanded_.data(), seed.data());
  return pair;
}

BytesView SignatureKeyPair::seed() const noexcept {
  if (empty()) return {};
  return BytesView(expanded_).first(kSignatureSeedLength);
}

BytesView SignatureKeyPair::public_key() const noexcept {
  if (empty()) return {};
  return BytesView(expanded_).subspan(kSignatureSeedLength);
}

Expected<Bytes> sign_with_label(const SignatureKeyPair& key, std::string_view label,
                                BytesView content) {
  if (key.expanded_.size() != crypto_sign_SECRETKEYBYTES) return fail(Error::InvalidKey);
  auto message = mls_labeled_content(label, content);
  if (!message) return fail(message.error());
  crypto::init_libraries();
  Bytes signature(kSignatureLength);
  crypto_sign_detached(signature.data(), nullptr, message->data(), message->size(),
                       key.expanded_.data());
  return signature;
}

bool verify_with_label(BytesView public_key, std::string_view label, BytesView content,
                       BytesView signature) {
  if (public_key.size() != kSignaturePublicKeyLength || signature.size() != kSignatureLength) {
    return false;
  }
  auto message = mls_labeled_content(label, content);
  if (!message) return false;
  crypto::init_libraries();
  return crypto_sign_verify_detached(signature.data(), message->data(), message->size(),
                                     public_key.data()) == 0;
}

// --- AEAD ----------------------------------------------------------------------------------------

Expected<Bytes> aead_seal(BytesView key, BytesView nonce, BytesView aad, BytesView plaintext) {
  if (auto s = check_aead_inputs(key, nonce, aad, plaintext); !s) return fail(s.error());
  const EVP_CIPHER* cipher = crypto::cipher(crypto::Cipher::Aes128Gcm);
  crypto::ThreadCipherContext scoped;
  EVP_CIPHER_CTX* ctx = scoped.get();
  if (cipher == nullptr || ctx == nullptr) return fail(Error::CryptoFailure);
  if (EVP_EncryptInit_ex2(ctx, cipher, key.data(), nonce.data(), nullptr) != 1) {
    return fail(Error::CryptoFailure);
  }
  int n = 0;
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
    return fail(Error::CryptoFailure);
  }
  Bytes out(plaintext.size() + kAeadTagLength);
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx, out.data(), &written, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1) {
      return fail(Error::CryptoFailure);
    }
  }
  int final_written = 0;
  if (EVP_EncryptFinal_ex(ctx, out.data() + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAeadTagLength),
                          out.data() + plaintext.size()) != 1) {
    return fail(Error::CryptoFailure);
  }
  return out;
}

Expected<SecretBytes> aead_open(BytesView key, BytesView nonce, BytesView aad,
                                BytesView ciphertext) {
  if (auto s = check_aead_inputs(key, nonce, aad, ciphertext); !s) return fail(s.error());
  if (ciphertext.size() < kAeadTagLength) return fail(Error::AuthenticationFailed);
  const std::size_t length = ciphertext.size() - kAeadTagLength;
  const EVP_CIPHER* cipher = crypto::cipher(crypto::Cipher::Aes128Gcm);
  crypto::ThreadCipherContext scoped;
  EVP_CIPHER_CTX* ctx = scoped.get();
  if (cipher == nullptr || ctx == nullptr) return fail(Error::CryptoFailure);
  if (EVP_DecryptInit_ex2(ctx, cipher, key.data(), nonce.data(), nullptr) != 1) {
    return fail(Error::CryptoFailure);
  }
  int n = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
    return fail(Error::CryptoFailure);
  }
  SecretBytes out(length);
  int written = 0;
  if (length != 0 && EVP_DecryptUpdate(ctx, out.data(), &written, ciphertext.data(),
                                       static_cast<int>(length)) != 1) {
    return fail(Error::CryptoFailure);
  }
  // OpenSSL takes the expected tag through a non-const pointer but only reads it.
  std::array<std::uint8_t, kAeadTagLength> tag{};
  std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(length), ciphertext.end(),
            tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) !=
      1) {
    return fail(Error::CryptoFailure);
  }
  int final_written = 0;
  if (EVP_DecryptFinal_ex(ctx, out.data() + written, &final_written) != 1) {
    wipe(out);
    return fail(Error::AuthenticationFailed);
  }
  return out;
}

// --- HPKE ----------------------------------------------------------------------------------------

HpkeKeyPair HpkeKeyPair::generate() {
  SecretBytes sk = random_secret(kKemPrivateKeyLength);
  Bytes pk = x25519_public_key(sk);
  return HpkeKeyPair{std::move(sk), std::move(pk)};
}

Expected<HpkeKeyPair> HpkeKeyPair::derive(BytesView ikm) {
  const SecretBytes dkp_prk = labeled_extract(kKemSuiteId, {}, "dkp_prk", ikm);
  auto sk = labeled_expand(kKemSuiteId, dkp_prk, "sk", {}, kKemPrivateKeyLength);
  if (!sk) return fail(sk.error());
  Bytes pk = x25519_public_key(*sk);
  return HpkeKeyPair{std::move(*sk), std::move(pk)};
}

Expected<HpkeKeyPair> HpkeKeyPair::from_private_key(BytesView private_key) {
  if (private_key.size() != kKemPrivateKeyLength) return fail(Error::InvalidKey);
  return HpkeKeyPair{to_secret(private_key), x25519_public_key(private_key)};
}

namespace hpke {

Expected<Encapsulation> encap(BytesView recipient_public_key) {
  return encap_with(recipient_public_key, HpkeKeyPair::generate());
}

Expected<Encapsulation> encap_deterministic(BytesView recipient_public_key,
                                            BytesView ephemeral_ikm) {
  auto ephemeral = HpkeKeyPair::derive(ephemeral_ikm);
  if (!ephemeral) return fail(ephemeral.error());
  return encap_with(recipient_public_key, *ephemeral);
}

Expected<SecretBytes> decap(BytesView enc, const HpkeKeyPair& recipient) {
  auto dh = x25519(recipient.private_key, enc);
  if (!dh) return fail(dh.error());
  return extract_and_expand(*dh, enc, recipient.public_key);
}

Expected<Context> Context::from_shared_secret(BytesView shared_secret, BytesView info) {
  // psk_id_hash covers the empty PSK identifier of base mode, so it never changes.
  static const SecretBytes psk_id_hash = labeled_extract(kHpkeSuiteId, {}, "psk_id_hash", {});
  const SecretBytes info_hash = labeled_extract(kHpkeSuiteId, {}, "info_hash", info);
  Bytes schedule_context;
  schedule_context.reserve(1 + 2 * kHashLength);
  schedule_context.push_back(kModeBase);
  schedule_context.insert(schedule_context.end(), psk_id_hash.begin(), psk_id_hash.end());
  schedule_context.insert(schedule_context.end(), info_hash.begin(), info_hash.end());

  const SecretBytes secret = labeled_extract(kHpkeSuiteId, shared_secret, "secret", {});
  auto key = labeled_expand(kHpkeSuiteId, secret, "key", schedule_context, kAeadKeyLength);
  auto nonce =
      labeled_expand(kHpkeSuiteId, secret, "base_nonce", schedule_context, kAeadNonceLength);
  auto exporter = labeled_expand(kHpkeSuiteId, secret, "exp", schedule_context, kHashLength);
  if (!key || !nonce || !exporter) return fail(Error::CryptoFailure);
  Context ctx;
  ctx.key_ = std::move(*key);
  ctx.base_nonce_ = std::move(*nonce);
  ctx.exporter_secret_ = std::move(*exporter);
  return ctx;
}

Bytes Context::nonce_for_sequence() const {
  Bytes nonce(base_nonce_.begin(), base_nonce_.end());
  for (std::size_t i = 0; i < sizeof(sequence_number_); ++i) {
    nonce[kAeadNonceLength - 1 - i] ^= static_cast<std::uint8_t>(sequence_number_ >> (8 * i));
  }
  return nonce;
}

Expected<Bytes> Context::seal(BytesView aad, BytesView plaintext) {
  if (sequence_number_ == UINT64_MAX) return fail(Error::Exhausted);
  auto out = aead_seal(key_, nonce_for_sequence(), aad, plaintext);
  if (out) ++sequence_number_;
  return out;
}

Expected<SecretBytes> Context::open(BytesView aad, BytesView ciphertext) {
  if (sequence_number_ == UINT64_MAX) return fail(Error::Exhausted);
  auto out = aead_open(key_, nonce_for_sequence(), aad, ciphertext);
  if (out) ++sequence_number_;
  return out;
}

Expected<SecretBytes> Context::export_secret(BytesView exporter_context,
                                             std::size_t length) const {
  return labeled_expand(kHpkeSuiteId, exporter_secret_, "sec", exporter_context, length);
}

namespace {
Expected<SenderContext> finish_setup_s(Expected<Encapsulation> encapsulation, BytesView info) {
  if (!encapsulation) return fail(encapsulation.error());
  auto ctx = Context::from_shared_secret(encapsulation->shared_secret, info);
  if (!ctx) return fail(ctx.error());
  return SenderContext{std::move(encapsulation->enc), std::move(*ctx)};
}
}  // namespace

Expected<SenderContext> setup_base_s(BytesView recipient_public_key, BytesView info) {
  return finish_setup_s(encap(recipient_public_key), info);
}

Expected<SenderContext> setup_base_s_deterministic(BytesView recipient_public_key,
                                                   BytesView info, BytesView ephemeral_ikm) {
  return finish_setup_s(encap_deterministic(recipient_public_key, ephemeral_ikm), info);
}

Expected<Context> setup_base_r(BytesView enc, const HpkeKeyPair& recipient, BytesView info) {
  auto shared = decap(enc, recipient);
  if (!shared) return fail(shared.error());
  return Context::from_shared_secret(*shared, info);
}

Expected<HpkeCiphertext> seal_base(BytesView recipient_public_key, BytesView info, BytesView aad,
                                   BytesView plaintext) {
  auto sender = setup_base_s(recipient_public_key, info);
  if (!sender) return fail(sender.error());
  auto ciphertext = sender->context.seal(aad, plaintext);
  if (!ciphertext) return fail(ciphertext.error());
  return HpkeCiphertext{std::move(sender->enc), std::move(*ciphertext)};
}

Expected<SecretBytes> open_base(BytesView enc, const HpkeKeyPair& recipient, BytesView info,
                                BytesView aad, BytesView ciphertext) {
  auto ctx = setup_base_r(enc, recipient, info);
  if (!ctx) return fail(ctx.error());
  return ctx->open(aad, ciphertext);
}

}  // namespace hpke

Expected<HpkeCiphertext> encrypt_with_label(BytesView public_key, std::string_view label,
                                            BytesView context, BytesView plaintext) {
  auto info = mls_labeled_content(label, context);
  if (!info) return fail(info.error());
  return hpke::seal_base(public_key, *info, {}, plaintext);
}

Expected<SecretBytes> decrypt_with_label(const HpkeKeyPair& recipient, std::string_view label,
                                         BytesView context, BytesView kem_output,
                                         BytesView ciphertext) {
  auto info = mls_labeled_content(label, context);
  if (!info) return fail(info.error());
  return hpke::open_base(kem_output, recipient, *info, {}, ciphertext);
}

}  // namespace tovir::mls
