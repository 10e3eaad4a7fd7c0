// What the worker accepts of a contact's key package beyond what the protocol validates: a
// basic credential of the peer it is paired with, in our cipher suite. A suite-0x0003 package
// (Ed25519, SHA-256 and X25519 like ours) can be verified: when it is genuine the worker says it
// is the wrong identity for a pairing, when its signature fails it is a rejected envelope. A
// suite-0x0002 package (P-256) cannot be verified at all and is always a rejected envelope.

#include <gtest/gtest.h>

#include "mls/key_package.hpp"
#include "mls/leaf_node.hpp"
#include "unit/two_clients.hpp"

namespace tovir::testing {
namespace {

// A valid key package of `identity` whose leaf carries an X.509 credential instead of a basic
// one (re-signed, so it passes the protocol's validation).
Bytes x509_key_package(std::string_view identity) {
  const auto signer = mls::SignatureKeyPair::generate();
  auto created = *mls::create_key_package(as_bytes(identity), signer, now_seconds());
  auto& leaf = created.key_package.leaf_node;
  leaf.credential.value = mls::X509Credential{{mls::Certificate{to_bytes(as_bytes(identity))}}};
  leaf.capabilities.credentials.push_back(mls::CredentialType::X509);
  EXPECT_TRUE(mls::sign_leaf_node(leaf, signer));
  EXPECT_TRUE(mls::sign_key_package(created.key_package, signer));
  return *mls::encode_key_package_message(created.key_package);
}

TEST(ContactKeyPackages, ValidButNotABasicCredentialOfThePeerIsAnIdentityMismatch) {
  TempDir dir;
  auto alice = *create_vault("alice", dir.str(), kUnitPassphrase);
  const Bytes x509 = x509_key_package("carol");
  auto parsed = mls::decode_message(x509);
  ASSERT_TRUE(parsed);
  // The protocol accepts it; the worker does not, and says why after validation.
  ASSERT_TRUE(mls::validate_key_package(std::get<mls::KeyPackage>(parsed->message), now_seconds()));
  auto refused = pairing::inspect_key_package(read_only(*alice), x509, "carol");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), error(ErrorKind::IdentityMismatch));

  const auto signer = mls::SignatureKeyPair::generate();
  const auto dave = *mls::create_key_package(as_bytes("dave"), signer, now_seconds());
  auto other = pairing::inspect_key_package(read_only(*alice), dave.message, "carol");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), error(ErrorKind::IdentityMismatch));
  auto fp = pairing::inspect_key_package(read_only(*alice), dave.message, "dave");
  ASSERT_TRUE(fp);
  EXPECT_EQ(*fp, fingerprint(signer.public_key()));
}

TEST(ContactKeyPackageSuites, VerifiableForeignSuiteIsAnIdentityMismatch) {
  TempDir dir;
  auto alice = *create_vault("alice", dir.str(), kUnitPassphrase);
  const auto signer = mls::SignatureKeyPair::generate();
  const std::string carol_fingerprint = fingerprint(signer.public_key());

  const struct {
    const char* what;
    std::uint16_t suite;
    bool broken_signature;
    ErrorKind expected;
  } cases[] = {
      {"suite 3", 0x0003, false, ErrorKind::IdentityMismatch},
      {"suite 3, broken signature", 0x0003, true, ErrorKind::RejectedEnvelope},
      {"suite 2", 0x0002, false, ErrorKind::RejectedEnvelope},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Carol's own package in every other respect: her leaf advertises suites 1, 2 and 3.
    auto created = mls::create_key_package(as_bytes("carol"), signer, now_seconds());
    ASSERT_TRUE(created);
    mls::KeyPackage& kp = created->key_package;
    kp.cipher_suite = static_cast<mls::CipherSuite>(c.suite);
    ASSERT_TRUE(mls::sign_key_package(kp, signer));
    if (c.broken_signature) kp.signature[0] ^= 1;
    const Bytes bytes = *mls::encode_key_package_message(kp);

    auto inspected = pairing::inspect_key_package(read_only(*alice), bytes, "carol");
    ASSERT_FALSE(inspected);
    EXPECT_EQ(inspected.error(), error(c.expected));
    const auto storage = alice->provider().storage().read().entries();
    auto invited = pairing::invite(*alice, bytes, "carol", carol_fingerprint);
    ASSERT_FALSE(invited);
    EXPECT_EQ(invited.error(), error(c.expected));
    EXPECT_FALSE(alice->paired());
    EXPECT_TRUE(alice->current().peer.empty());
    EXPECT_EQ(alice->provider().storage().read().entries(), storage);
  }

  // The same package in our suite is carol's.
  auto ours = mls::create_key_package(as_bytes("carol"), signer, now_seconds());
  ASSERT_TRUE(ours);
  auto fp = pairing::inspect_key_package(read_only(*alice), ours->message, "carol");
  ASSERT_TRUE(fp) << fp.error().to_text();
  EXPECT_EQ(*fp, carol_fingerprint);
}

}  // namespace
}  // namespace tovir::testing
