#include "mls/cipher_suite.hpp"

#include <gtest/gtest.h>

#include <string>

#include "unit/mls/vectors.hpp"

namespace tovir::mls {
namespace {

using testing::hex;
using testing::hex_of;
using testing::text;

// --- Published vectors: the labelled helper functions --------------------------------------------

TEST(CryptoVectors, CryptoBasics) {
  testing::for_each_entry("mls/crypto-basics.json", [&](const nlohmann::json& e) {
    {
      SCOPED_TRACE("ref_hash");
      const auto& v = e["ref_hash"];
      const auto out = ref_hash(text(v["label"]), hex(v["value"]));
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(hex_of(*out), text(v["out"]));
    }
    {
      SCOPED_TRACE("expand_with_label");
      const auto& v = e["expand_with_label"];
      const auto out = expand_with_label(hex(v["secret"]), text(v["label"]), hex(v["context"]),
                                         v["length"].get<std::size_t>());
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(hex_of(*out), text(v["out"]));
    }
    {
      SCOPED_TRACE("derive_secret");
      const auto& v = e["derive_secret"];
      const auto out = derive_secret(hex(v["secret"]), text(v["label"]));
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(hex_of(*out), text(v["out"]));
    }
    {
      SCOPED_TRACE("derive_tree_secret");
      const auto& v = e["derive_tree_secret"];
      const auto out =
          derive_tree_secret(hex(v["secret"]), text(v["label"]),
                             v["generation"].get<std::uint32_t>(), v["length"].get<std::size_t>());
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(hex_of(*out), text(v["out"]));
    }
    {
      SCOPED_TRACE("sign_with_label");
      const auto& v = e["sign_with_label"];
      const auto key = SignatureKeyPair::from_seed(hex(v["priv"]));
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(hex_of(key->public_key()), text(v["pub"]));
      const Bytes content = hex(v["content"]);
      const std::string label = text(v["label"]);
      // Ed25519 is deterministic, so our signature must equal the published one.
      const auto signature = sign_with_label(*key, label, content);
      ASSERT_TRUE(signature.has_value());
      EXPECT_EQ(hex_of(*signature), text(v["signature"]));
      EXPECT_TRUE(verify_with_label(hex(v["pub"]), label, content, hex(v["signature"])));
      EXPECT_FALSE(verify_with_label(hex(v["pub"]), label + "x", content, hex(v["signature"])));
    }
    {
      SCOPED_TRACE("encrypt_with_label");
      const auto& v = e["encrypt_with_label"];
      const auto recipient = HpkeKeyPair::from_private_key(hex(v["priv"]));
      ASSERT_TRUE(recipient.has_value());
      EXPECT_EQ(hex_of(recipient->public_key), text(v["pub"]));
      const std::string label = text(v["label"]);
      const Bytes context = hex(v["context"]);
      const auto plaintext = decrypt_with_label(*recipient, label, context, hex(v["kem_output"]),
                                                hex(v["ciphertext"]));
      ASSERT_TRUE(plaintext.has_value());
      EXPECT_EQ(hex_of(*plaintext), text(v["plaintext"]));

      // Our own encryption decrypts the same way, and only under the same label and context.
      const auto sealed = encrypt_with_label(hex(v["pub"]), label, context, hex(v["plaintext"]));
      ASSERT_TRUE(sealed.has_value());
      const auto opened =
          decrypt_with_label(*recipient, label, context, sealed->kem_output, sealed->ciphertext);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(hex_of(*opened), text(v["plaintext"]));
      EXPECT_EQ(decrypt_with_label(*recipient, label + "x", context, sealed->kem_output,
                                   sealed->ciphertext)
                    .error(),
                Error::AuthenticationFailed);
    }
  });
}

// --- Focused checks ------------------------------------------------------------------------------

TEST(Crypto, HashReferencesUseTheirFixedLabels) {
  const Bytes value = {1, 2, 3};
  EXPECT_EQ(make_key_package_ref(value).value(),
            ref_hash("MLS 1.0 KeyPackage Reference", value).value());
  EXPECT_EQ(make_proposal_ref(value).value(),
            ref_hash("MLS 1.0 Proposal Reference", value).value());
  EXPECT_NE(make_key_package_ref(value).value(), make_proposal_ref(value).value());
}

TEST(Crypto, ExpandLengthLimit) {
  const Bytes prk(kHashLength, 7);
  const auto longest = kdf_expand(prk, {}, kMaxExpandLength);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), kMaxExpandLength);
  // The output is a prefix-consistent stream: a shorter request is a prefix of a longer one.
  const auto shorter = kdf_expand(prk, {}, 40);
  ASSERT_TRUE(shorter.has_value());
  EXPECT_TRUE(std::equal(shorter->begin(), shorter->end(), longest->begin()));
  EXPECT_EQ(kdf_expand(prk, {}, kMaxExpandLength + 1).error(), Error::TooLarge);
  EXPECT_EQ(expand_with_label(prk, "x", {}, kMaxExpandLength + 1).error(), Error::TooLarge);
}

TEST(Crypto, MacVerification) {
  const Bytes key = {1, 2, 3};
  const Bytes data = {4, 5, 6};
  SecretBytes tag = mac(key, data);
  EXPECT_TRUE(verify_mac(key, data, tag));
  tag[0] ^= 1;
  EXPECT_FALSE(verify_mac(key, data, tag));
  EXPECT_FALSE(verify_mac(key, data, BytesView(tag).first(16)));
}

TEST(Crypto, SignatureRejectsTamperingAndBadKeys) {
  const SignatureKeyPair key = SignatureKeyPair::generate();
  const Bytes content = {1, 2, 3, 4};
  const Bytes signature = sign_with_label(key, "Test", content).value();
  EXPECT_TRUE(verify_with_label(key.public_key(), "Test", content, signature));

  Bytes other_content = content;
  other_content[0] ^= 1;
  Bytes bad_signature = signature;
  bad_signature[10] ^= 1;
  const SignatureKeyPair other = SignatureKeyPair::generate();
  EXPECT_FALSE(verify_with_label(key.public_key(), "Test", other_content, signature));
  EXPECT_FALSE(verify_with_label(key.public_key(), "Test", content, bad_signature));
  EXPECT_FALSE(verify_with_label(other.public_key(), "Test", content, signature));
  EXPECT_FALSE(verify_with_label(key.public_key().first(31), "Test", content, signature));

  EXPECT_EQ(sign_with_label(SignatureKeyPair{}, "Test", content).error(), Error::InvalidKey);
  EXPECT_EQ(SignatureKeyPair::from_seed(Bytes(31, 1)).error(), Error::InvalidKey);
  // The seed round-trips: a pair rebuilt from it signs identically.
  const auto rebuilt = SignatureKeyPair::from_seed(key.seed());
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(sign_with_label(*rebuilt, "Test", content).value(), signature);
}

TEST(Crypto, AeadRoundTripAndTampering) {
  const Bytes key(kAeadKeyLength, 0x11);
  const Bytes nonce(kAeadNonceLength, 0x22);
  const Bytes aad = {0xaa, 0xbb};
  for (std::size_t length : {0u, 1u, 100u, 4000u}) {
    SCOPED_TRACE(length);
    const Bytes plaintext(length, 0x33);
    const auto sealed = aead_seal(key, nonce, aad, plaintext);
    ASSERT_TRUE(sealed.has_value());
    ASSERT_EQ(sealed->size(), length + kAeadTagLength);
    const auto opened = aead_open(key, nonce, aad, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(equal(*opened, plaintext));

    Bytes flipped = *sealed;
    flipped.back() ^= 1;  // in the tag
    EXPECT_EQ(aead_open(key, nonce, aad, flipped).error(), Error::AuthenticationFailed);
    if (length > 0) {
      flipped = *sealed;
      flipped.front() ^= 1;  // in the ciphertext
      EXPECT_EQ(aead_open(key, nonce, aad, flipped).error(), Error::AuthenticationFailed);
    }
    EXPECT_EQ(aead_open(key, nonce, Bytes{0xaa}, *sealed).error(), Error::AuthenticationFailed);
    Bytes other_nonce = nonce;
    other_nonce[11] ^= 1;
    EXPECT_EQ(aead_open(key, other_nonce, aad, *sealed).error(), Error::AuthenticationFailed);
  }
  EXPECT_EQ(aead_open(key, nonce, aad, Bytes(kAeadTagLength - 1, 0)).error(),
            Error::AuthenticationFailed);
  EXPECT_EQ(aead_seal(Bytes(15, 0), nonce, aad, {}).error(), Error::InvalidKey);
  EXPECT_EQ(aead_seal(key, Bytes(8, 0), aad, {}).error(), Error::InvalidKey);
}

TEST(Crypto, AeadMatchesKnownAnswer) {
  // AES-128-GCM, all-zero key and nonce, 16 zero bytes: the classic GCM test case 2.
  const Bytes key(16, 0);
  const Bytes nonce(12, 0);
  const auto sealed = aead_seal(key, nonce, {}, Bytes(16, 0));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(hex_of(*sealed), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");
}

TEST(Crypto, X25519RefusesLowOrderPublicKeys) {
  const HpkeKeyPair recipient = HpkeKeyPair::generate();
  const Bytes zero_point(kKemPublicKeyLength, 0);
  EXPECT_EQ(hpke::encap(zero_point).error(), Error::InvalidKey);
  EXPECT_EQ(hpke::decap(zero_point, recipient).error(), Error::InvalidKey);
  EXPECT_EQ(hpke::encap(Bytes(31, 9)).error(), Error::InvalidKey);
  EXPECT_EQ(HpkeKeyPair::from_private_key(Bytes(31, 9)).error(), Error::InvalidKey);
}

}  // namespace
}  // namespace tovir::mls
