/*
 * Builds, signs, encodes and checks MLS key packages. Creation runs from two fresh HPKE key pairs
 * through make_own_leaf, which signs the leaf, to sign_key_package, which signs the package around
 * it; only then are the message and the reference computed. check_key_package goes the other way
 * and judges a finished package against a given time. Nothing is stored here: the private keys are
 * handed to the caller.
 */
#include "mls/key_package.hpp"

#include "mls/codec.hpp"
#include "mls/leaf_node.hpp"
#include "mls/messages.hpp"
#include "mls/peer_bounds.hpp"

namespace tovir::mls {
namespace {

// The first pass only counts, so that the second can write into a buffer reserved at full size.
// Signing and verifying both use this function and therefore cover the same bytes.
Expected<Bytes> encode_key_package_tbs(const KeyPackage& key_package) {
  tls::SizeCounter counter;
  KeyPackage::tbs_fields(key_package, counter);
  if (!counter.ok()) return fail(counter.error());
  Bytes out;
  out.reserve(counter.size());
  tls::Writer w(out);
  KeyPackage::tbs_fields(key_package, w);
  if (!w.ok()) return fail(w.error());
  return out;
}

}  // namespace

Capabilities default_capabilities() {
  Capabilities caps;
  caps.versions = {ProtocolVersion::Mls10};
  caps.cipher_suites.assign(std::begin(kAdvertisedCipherSuites), std::end(kAdvertisedCipherSuites));
  caps.credentials = {CredentialType::Basic};
  return caps;
}

Expected<CreatedKeyPackage> create_key_package(BytesView identity, const SignatureKeyPair& signer,
                                               std::uint64_t now) {
  if (signer.empty()) return fail(Error::InvalidKey);

  // The two pairs must differ, because check_key_package refuses a package whose init key equals
  // its leaf encryption key.
  HpkeKeyPair init = HpkeKeyPair::generate();
  HpkeKeyPair encryption = HpkeKeyPair::generate();
  // Two fresh X25519 keys never collide in practice; the check keeps the promise regardless.
  while (encryption.public_key == init.public_key) encryption = HpkeKeyPair::generate();

  CreatedKeyPackage out;
  KeyPackage& kp = out.key_package;
  kp.version = ProtocolVersion::Mls10;
  kp.cipher_suite = kCipherSuite;
  kp.init_key = init.public_key;

  auto leaf = make_own_leaf(identity, signer, encryption.public_key, now);
  if (!leaf) return fail(leaf.error());
  kp.leaf_node = std::move(*leaf);
  if (auto s = sign_key_package(kp, signer); !s) return fail(s.error());

  // Both encodings include the signature, so they must follow signing; changing the package
  // afterwards would leave the message and the reference describing something else.
  auto message = encode_key_package_message(kp);
  if (!message) return fail(message.error());
  auto ref = key_package_ref(kp);
  if (!ref) return fail(ref.error());
  out.message = std::move(*message);
  out.ref = std::move(*ref);
  out.init_private_key = std::move(init.private_key);
  out.encryption_private_key = std::move(encryption.private_key);
  return out;
}

Expected<LeafNode> make_own_leaf(BytesView identity, const SignatureKeyPair& signer,
                                 BytesView encryption_key, std::uint64_t now) {
  LeafNode leaf;
  leaf.encryption_key = to_bytes(encryption_key);
  leaf.signature_key = to_bytes(signer.public_key());
  leaf.credential.value = BasicCredential{to_bytes(identity)};
  leaf.capabilities = default_capabilities();
  Lifetime lifetime;
  // Backdating lets a receiver whose clock runs somewhat behind accept the leaf. The test keeps
  // the unsigned subtraction from wrapping: with a margin of 3600, a time of 5000 gives 1400,
  // while 1000 gives 0.
  lifetime.not_before = now > kKeyPackageLifetimeBefore ? now - kKeyPackageLifetimeBefore : 0;
  lifetime.not_after = now + kKeyPackageLifetimeAfter;
  leaf.source = KeyPackageSource{lifetime};
  // Signing comes last because the signature covers the fields set above.
  if (auto s = sign_leaf_node(leaf, signer); !s) return fail(s.error());
  return leaf;
}

// The signer must own the leaf's signature_key, which is the key verification uses. The old
// signature stays in place when encoding or signing fails.
Expected<void> sign_key_package(KeyPackage& key_package, const SignatureKeyPair& signer) {
  const auto tbs = encode_key_package_tbs(key_package);
  if (!tbs) return fail(tbs.error());
  auto signature = sign_with_label(signer, kKeyPackageSignatureLabel, *tbs);
  if (!signature) return fail(signature.error());
  key_package.signature = std::move(*signature);
  return {};
}

// A package that cannot be encoded counts as not verified. The leaf's own signature is a separate
// matter.
bool verify_key_package_signature(const KeyPackage& key_package) {
  const auto tbs = encode_key_package_tbs(key_package);
  if (!tbs) return false;
  return verify_with_label(key_package.leaf_node.signature_key, kKeyPackageSignatureLabel, *tbs,
                           key_package.signature);
}

Expected<Bytes> encode_key_package_message(const KeyPackage& key_package) {
  MlsMessage message;
  // Copied from the package because decode_key_package_message refuses a wrapper whose version
  // differs from the one inside.
  message.version = key_package.version;
  message.message = key_package;
  return tls::encode(message);
}

Expected<KeyPackage> decode_key_package_message(BytesView bytes) {
  auto message = tls::decode<MlsMessage>(bytes);
  if (!message) return fail(message.error());
  // Gives null when the message is of another kind, which is then refused as InvalidValue.
  auto* kp = std::get_if<KeyPackage>(&message->message);
  if (kp == nullptr || kp->version != message->version) return fail(Error::InvalidValue);
  return std::move(*kp);
}

// Hashes the bare package, signature included, and not the MlsMessage wrapped around it.
Expected<Bytes> key_package_ref(const KeyPackage& key_package) {
  const auto encoded = tls::encode(key_package);
  if (!encoded) return fail(encoded.error());
  return make_key_package_ref(*encoded);
}

// Wider than what create_key_package makes, which is kCipherSuite only.
bool key_package_suite_checkable(CipherSuite suite) noexcept {
  return suite == kCipherSuite ||
         suite == CipherSuite::Mls128Dhkemx25519Chacha20poly1305Sha256Ed25519;
}

ValidationStatus check_key_package(const KeyPackage& key_package, std::uint64_t now) {
  if (key_package.version != ProtocolVersion::Mls10) {
    return std::unexpected(ValidationError::UnsupportedVersion);
  }
  // The checks below use this layer's primitives, which are exactly those of the suites
  // accepted here.
  if (!key_package_suite_checkable(key_package.cipher_suite)) {
    return std::unexpected(ValidationError::UnsupportedCipherSuite);
  }
  // Bounds come before the extension comparison, leaf validation and signature check, so that
  // oversized input is turned away before that work.
  if (auto s = check_key_package_bounds(key_package); !s) return s;
  if (key_package.init_key.size() != kKemPublicKeyLength) {
    return std::unexpected(ValidationError::Malformed);
  }
  if (!extension_types_unique(key_package.extensions)) {
    return std::unexpected(ValidationError::DuplicateExtension);
  }

  LeafNodeCheck check;
  // The leaf is judged as one made for a key package, under the suite its package names and at the
  // caller's time.
  check.expected_source = LeafNodeSource::KeyPackage;
  check.cipher_suite = key_package.cipher_suite;
  check.now = now;
  if (auto s = validate_leaf_node(key_package.leaf_node, check); !s) return s;

  if (key_package.init_key == key_package.leaf_node.encryption_key) {
    return std::unexpected(ValidationError::InitKeyReused);
  }
  // This check trusts the signature key inside the leaf, so it runs after the leaf has been
  // validated.
  if (!verify_key_package_signature(key_package)) {
    return std::unexpected(ValidationError::BadSignature);
  }
  return {};
}

}  // namespace tovir::mls
