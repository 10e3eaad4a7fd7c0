#pragma once
// The cryptographic provider for the one cipher suite this layer speaks, 0x0001
// MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519: SHA-256, HMAC-SHA256 and HKDF-SHA256, the MLS
// labelled derivations, Ed25519 signatures with labels, AES-128-GCM, and HPKE (base mode,
// DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM) with the MLS labelled encryption on top.
//
// Conventions: private keys and derived secrets are returned in wiping buffers; public values
// (hashes, public keys, ciphertexts, signatures) in plain Bytes. Functions are thread-safe and
// keep no state between calls beyond lazily initialised library handles. Nothing is logged.

#include <cstddef>
#include <array>
#include <cstdint>
#include <string_view>

#include "common/secure.hpp"
#include "mls/codec.hpp"
#include "mls/error.hpp"

namespace tovir::mls {

// --- Suite parameters ---------------------------------------------------------------------------

inline constexpr std::uint16_t kCipherSuiteId = 0x0001;
/// KDF.Nh: output length of SHA-256, HMAC and KDF.Extract.
inline constexpr std::size_t kHashLength = 32;
/// AEAD.Nk, AEAD.Nn and the tag length of AES-128-GCM.
inline constexpr std::size_t kAeadKeyLength = 16;
inline constexpr std::size_t kAeadNonceLength = 12;
inline constexpr std::size_t kAeadTagLength = 16;
/// X25519 key lengths (HPKE Npk, Nsk, Nenc) and the KEM shared secret length (Nsecret).
inline constexpr std::size_t kKemPublicKeyLength = 32;
inline constexpr std::size_t kKemPrivateKeyLength = 32;
inline constexpr std::size_t kKemSecretLength = 32;
/// Ed25519: public key, private key as stored by MLS (the seed), and signature.
inline constexpr std::size_t kSignaturePublicKeyLength = 32;
inline constexpr std::size_t kSignatureSeedLength = 32;
inline constexpr std::size_t kSignatureLength = 64;
/// HKDF-Expand cannot produce more than 255 blocks.
inline constexpr std::size_t kMaxExpandLength = 255 * kHashLength;
/// The AEAD accepts inputs up to the longest MLS vector.
inline constexpr std::size_t kMaxAeadInputLength = tls::kMaxVarint;
/// Prepended to every label of ExpandWithLabel, SignWithLabel and EncryptWithLabel.
inline constexpr std::string_view kMlsLabelPrefix = "MLS 1.0 ";
inline constexpr std::string_view kKeyPackageRefLabel = "MLS 1.0 KeyPackage Reference";
inline constexpr std::string_view kProposalRefLabel = "MLS 1.0 Proposal Reference";

// --- Randomness ---------------------------------------------------------------------------------

/// `length` bytes from the operating system's generator, in a wiping buffer.
SecretBytes random_secret(std::size_t length);

// --- Hash, MAC, KDF -----------------------------------------------------------------------------

/// SHA-256 of `data` (32 bytes).
Bytes hash(BytesView data);
/// HMAC-SHA256 of `data` under `key` (any key length), 32 bytes.
SecretBytes mac(BytesView key, BytesView data);
/// True when `tag` is the HMAC of `data` under `key`; compares in constant time.
bool verify_mac(BytesView key, BytesView data, BytesView tag);
/// HKDF-Extract with SHA-256: a 32-byte pseudorandom key. An empty salt acts as 32 zero bytes.
SecretBytes kdf_extract(BytesView salt, BytesView ikm);
/// HKDF-Expand with SHA-256. TooLarge when `length` exceeds kMaxExpandLength.
[[nodiscard]] Expected<SecretBytes> kdf_expand(BytesView prk, BytesView info, std::size_t length);

/// KDF.Expand(secret, KDFLabel{length, "MLS 1.0 " + label, context}, length).
/// TooLarge when `length` exceeds kMaxExpandLength or a field exceeds the vector limit.
[[nodiscard]] Expected<SecretBytes> expand_with_label(BytesView secret, std::string_view label,
                                        BytesView context, std::size_t length);
/// ExpandWithLabel(secret, label, "", Nh).
[[nodiscard]] Expected<SecretBytes> derive_secret(BytesView secret, std::string_view label);
/// ExpandWithLabel(secret, label, generation as big-endian uint32, length).
[[nodiscard]] Expected<SecretBytes> derive_tree_secret(BytesView secret, std::string_view label,
                                         std::uint32_t generation, std::size_t length);

/// A secret prepared for several ExpandWithLabel calls: the HMAC key schedule is computed once
/// (derivations from one secret, such as a ratchet's key, nonce and next secret, share it).
class ExpandKey {
 public:
  static constexpr std::size_t kStateSize = 208;
  static constexpr std::size_t kStateAlignment = 16;

  explicit ExpandKey(BytesView secret) noexcept;
  ~ExpandKey();
  ExpandKey(const ExpandKey&) = delete;
  ExpandKey& operator=(const ExpandKey&) = delete;

  /// The same as the free expand_with_label / derive_tree_secret with this secret.
  [[nodiscard]] Expected<SecretBytes> expand_with_label(std::string_view label, BytesView context,
                                          std::size_t length) const;
  [[nodiscard]] Expected<SecretBytes> derive_tree_secret(std::string_view label, std::uint32_t generation,
                                           std::size_t length) const;

 private:
  alignas(kStateAlignment) std::array<std::uint8_t, kStateSize> state_{};  // secret
};

/// Hash(RefHashInput{label, value}); the label is used as given (no prefix is added).
[[nodiscard]] Expected<Bytes> ref_hash(std::string_view label, BytesView value);
/// RefHash("MLS 1.0 KeyPackage Reference", encoded KeyPackage).
[[nodiscard]] Expected<Bytes> make_key_package_ref(BytesView encoded_key_package);
/// RefHash("MLS 1.0 Proposal Reference", encoded AuthenticatedContent).
[[nodiscard]] Expected<Bytes> make_proposal_ref(BytesView encoded_authenticated_content);

// --- Signatures ---------------------------------------------------------------------------------

/// An Ed25519 key pair. MLS stores the private key as the 32-byte seed; the pair keeps the
/// expanded form as well so that signing does not re-derive it.
class SignatureKeyPair {
 public:
  /// An empty pair; signing with it fails with InvalidKey.
  SignatureKeyPair() = default;

  /// A new pair from a random seed.
  static SignatureKeyPair generate();
  /// The pair for a 32-byte seed; InvalidKey for any other length.
  [[nodiscard]] static Expected<SignatureKeyPair> from_seed(BytesView seed);

  bool empty() const noexcept { return expanded_.empty(); }
  /// The private key as MLS stores it (32 bytes). Secret.
  BytesView seed() const noexcept;
  /// The 32-byte public key.
  BytesView public_key() const noexcept;

 private:
  friend Expected<Bytes> sign_with_label(const SignatureKeyPair&, std::string_view, BytesView);
  SecretBytes expanded_;  // seed || public key, the signing library's form
};

/// Ed25519 signature over SignContent{"MLS 1.0 " + label, content}.
[[nodiscard]] Expected<Bytes> sign_with_label(const SignatureKeyPair& key, std::string_view label,
                                BytesView content);
/// True when `signature` is a valid signature by `public_key` over the same SignContent. Wrong
/// lengths and invalid keys simply do not verify.
bool verify_with_label(BytesView public_key, std::string_view label, BytesView content,
                       BytesView signature);

// --- AEAD ---------------------------------------------------------------------------------------

/// AES-128-GCM: ciphertext || 16-byte tag. InvalidKey for a key or nonce of the wrong length,
/// TooLarge for inputs over kMaxAeadInputLength.
[[nodiscard]] Expected<Bytes> aead_seal(BytesView key, BytesView nonce, BytesView aad, BytesView plaintext);
/// The inverse; AuthenticationFailed when the tag does not verify (nothing is returned then).
[[nodiscard]] Expected<SecretBytes> aead_open(BytesView key, BytesView nonce, BytesView aad,
                                BytesView ciphertext);

// --- HPKE ---------------------------------------------------------------------------------------

/// An X25519 key pair as HPKE serialises it (raw 32-byte private and public keys).
struct HpkeKeyPair {
  SecretBytes private_key;
  Bytes public_key;

  /// A new pair from the operating system's generator.
  static HpkeKeyPair generate();
  /// DeriveKeyPair(ikm) of DHKEM(X25519, HKDF-SHA256).
  [[nodiscard]] static Expected<HpkeKeyPair> derive(BytesView ikm);
  /// The pair of a 32-byte private key; InvalidKey for any other length.
  [[nodiscard]] static Expected<HpkeKeyPair> from_private_key(BytesView private_key);
};

/// The MLS HPKECiphertext: struct { opaque kem_output<V>; opaque ciphertext<V>; }.
struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  static void fields(auto& self, auto& v) { v(self.kem_output, self.ciphertext); }
};

namespace hpke {

inline constexpr std::uint16_t kKemId = 0x0020;   // DHKEM(X25519, HKDF-SHA256)
inline constexpr std::uint16_t kKdfId = 0x0001;   // HKDF-SHA256
inline constexpr std::uint16_t kAeadId = 0x0001;  // AES-128-GCM
inline constexpr std::uint8_t kModeBase = 0x00;

struct Encapsulation {
  SecretBytes shared_secret;
  Bytes enc;
};

/// Encap(pkR) with a fresh ephemeral key. InvalidKey when `recipient_public_key` is not 32
/// bytes or yields an all-zero shared secret.
[[nodiscard]] Expected<Encapsulation> encap(BytesView recipient_public_key);
/// Encap with the ephemeral key pair DeriveKeyPair(ephemeral_ikm): deterministic, for tests.
[[nodiscard]] Expected<Encapsulation> encap_deterministic(BytesView recipient_public_key,
                                            BytesView ephemeral_ikm);
/// Decap(enc, skR). InvalidKey when `enc` is not 32 bytes or yields an all-zero shared secret.
[[nodiscard]] Expected<SecretBytes> decap(BytesView enc, const HpkeKeyPair& recipient);

/// An HPKE encryption context (either role). Seal and open use the sequence number and advance
/// it; a failed open leaves it unchanged.
class Context {
 public:
  /// KeySchedule in base mode (no PSK) from a KEM shared secret and `info`.
  [[nodiscard]] static Expected<Context> from_shared_secret(BytesView shared_secret, BytesView info);

  /// Exhausted once the sequence number cannot advance.
  [[nodiscard]] Expected<Bytes> seal(BytesView aad, BytesView plaintext);
  [[nodiscard]] Expected<SecretBytes> open(BytesView aad, BytesView ciphertext);
  /// Export(exporter_context, length); TooLarge when `length` exceeds kMaxExpandLength.
  [[nodiscard]] Expected<SecretBytes> export_secret(BytesView exporter_context, std::size_t length) const;

  std::uint64_t sequence_number() const noexcept { return sequence_number_; }
  /// The key schedule's outputs, exposed to check against published values. Secret.
  BytesView key() const noexcept { return key_; }
  BytesView base_nonce() const noexcept { return base_nonce_; }
  BytesView exporter_secret() const noexcept { return exporter_secret_; }

 private:
  Context() = default;
  Bytes nonce_for_sequence() const;
  SecretBytes key_;
  SecretBytes base_nonce_;
  SecretBytes exporter_secret_;
  std::uint64_t sequence_number_ = 0;
};

struct SenderContext {
  Bytes enc;
  Context context;
};

/// SetupBaseS(pkR, info).
[[nodiscard]] Expected<SenderContext> setup_base_s(BytesView recipient_public_key, BytesView info);
/// SetupBaseS with a deterministic ephemeral key, for tests.
[[nodiscard]] Expected<SenderContext> setup_base_s_deterministic(BytesView recipient_public_key,
                                                   BytesView info, BytesView ephemeral_ikm);
/// SetupBaseR(enc, skR, info).
[[nodiscard]] Expected<Context> setup_base_r(BytesView enc, const HpkeKeyPair& recipient, BytesView info);

/// Single-shot SealBase / OpenBase.
[[nodiscard]] Expected<HpkeCiphertext> seal_base(BytesView recipient_public_key, BytesView info, BytesView aad,
                                   BytesView plaintext);
[[nodiscard]] Expected<SecretBytes> open_base(BytesView enc, const HpkeKeyPair& recipient, BytesView info,
                                BytesView aad, BytesView ciphertext);

}  // namespace hpke

/// SealBase(public_key, EncryptContext{"MLS 1.0 " + label, context}, "", plaintext).
[[nodiscard]] Expected<HpkeCiphertext> encrypt_with_label(BytesView public_key, std::string_view label,
                                            BytesView context, BytesView plaintext);
/// OpenBase with the same EncryptContext. AuthenticationFailed when the ciphertext does not
/// decrypt, InvalidKey when the KEM output is unusable.
[[nodiscard]] Expected<SecretBytes> decrypt_with_label(const HpkeKeyPair& recipient, std::string_view label,
                                         BytesView context, BytesView kem_output,
                                         BytesView ciphertext);

}  // namespace tovir::mls
