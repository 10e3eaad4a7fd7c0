// What the worker accepts of a contact's key package beyond what the protocol validates.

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

}  // namespace
}  // namespace tovir::testing
