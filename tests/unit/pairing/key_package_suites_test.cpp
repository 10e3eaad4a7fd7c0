// Contact key packages of other cipher suites. A suite-0x0003 package (Ed25519, SHA-256 and
// X25519 like ours) can be verified: when it is genuine the worker says it is the wrong identity
// for a pairing, when its signature fails it is a rejected envelope. A suite-0x0002 package
// (P-256) cannot be verified at all and is always a rejected envelope.

#include <gtest/gtest.h>

#include "mls/key_package.hpp"
#include "unit/two_clients.hpp"

namespace tovir::testing {
namespace {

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
