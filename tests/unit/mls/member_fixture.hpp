#pragma once
// Members for tree and TreeKEM tests: a signed key-package leaf with its private keys.

#include <string>

#include "common/secure.hpp"
#include "mls/crypto.hpp"
#include "mls/key_package.hpp"
#include "mls/leaf_node.hpp"
#include "mls/tree_types.hpp"

namespace tovir::mls::test {

/// A fixed time for lifetimes (2024-01-01T00:00:00Z).
inline constexpr std::uint64_t kNow = 1704067200;

struct TestMember {
  SignatureKeyPair signer;
  HpkeKeyPair encryption;
  LeafNode leaf;
};

/// A member with fresh keys and a signed key-package leaf (our capability profile) for
/// `identity`.
inline TestMember make_member(const std::string& identity) {
  TestMember m;
  m.signer = SignatureKeyPair::generate();
  m.encryption = HpkeKeyPair::generate();
  m.leaf.encryption_key = m.encryption.public_key;
  m.leaf.signature_key = to_bytes(m.signer.public_key());
  m.leaf.credential.value = BasicCredential{to_bytes(as_bytes(identity))};
  m.leaf.capabilities = default_capabilities();
  m.leaf.source = KeyPackageSource{Lifetime{kNow - 3600, kNow + 3600}};
  EXPECT_TRUE(sign_leaf_node(m.leaf, m.signer).has_value());
  return m;
}

}  // namespace tovir::mls::test
