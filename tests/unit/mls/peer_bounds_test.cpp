// The sizes a peer chooses for what a member keeps: each bound admits a field of exactly its size
// and refuses one more byte, whether the field comes in a key package or in the group of a
// Welcome; the defaults of other implementations, GREASE and all, are well within them. The
// checks of a whole Welcome and key package through the worker are in
// tests/unit/pairing/peer_sizes_test.cpp.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mls/codec.hpp"
#include "mls/key_package.hpp"
#include "mls/peer_bounds.hpp"
#include "mls/ratchet_tree.hpp"
#include "support/crafted_peer.hpp"
#include "unit/mls/group_fixture.hpp"

namespace tovir::mls {
namespace {

// One extension whose encoded list takes exactly `size` bytes (one or two bytes of length
// prefixes for the data and for the list).
std::vector<Extension> extensions_of_encoded_size(std::size_t size) {
  std::vector<Extension> list{Extension{0xF0F0, {}}};
  for (std::size_t data = size; data > 0; --data) {
    list[0].extension_data.assign(data, 0x5a);
    if (*tls::encoded_size(list) <= size) break;
  }
  EXPECT_EQ(*tls::encoded_size(list), size);
  return list;
}

Credential credential_of_encoded_size(std::size_t size) {
  Credential c{BasicCredential{}};
  for (std::size_t identity = size; identity > 0; --identity) {
    std::get<BasicCredential>(c.value).identity.assign(identity, 'a');
    if (*tls::encoded_size(c) <= size) break;
  }
  EXPECT_EQ(*tls::encoded_size(c), size);
  return c;
}

struct Bound {
  const char* what;
  // Sets the field to the size given.
  std::function<void(KeyPackage&, GroupContext&, std::size_t)> set;
  std::size_t bound;
};

TEST(PeerBounds, EachFieldIsAcceptedAtItsBoundAndRefusedBeyond) {
  const Bound bounds[] = {
      {"group id",
       [](KeyPackage&, GroupContext& c, std::size_t n) { c.group_id.assign(n, 7); },
       kMaxGroupIdLength},
      {"confirmed transcript hash",
       [](KeyPackage&, GroupContext& c, std::size_t n) {
         c.confirmed_transcript_hash.assign(n, 7);
       },
       kHashLength},
      {"group context extensions",
       [](KeyPackage&, GroupContext& c, std::size_t n) {
         c.extensions = extensions_of_encoded_size(n);
       },
       kMaxGroupExtensionsLength},
      {"credential",
       [](KeyPackage& kp, GroupContext&, std::size_t n) {
         kp.leaf_node.credential = credential_of_encoded_size(n);
       },
       kMaxCredentialLength},
      {"leaf extensions",
       [](KeyPackage& kp, GroupContext&, std::size_t n) {
         kp.leaf_node.extensions = extensions_of_encoded_size(n);
       },
       kMaxLeafExtensionsLength},
      {"capabilities",
       [](KeyPackage& kp, GroupContext&, std::size_t n) {
         kp.leaf_node.capabilities = tovir::testing::capabilities_of_encoded_size(n);
       },
       kMaxCapabilitiesLength},
      {"commit leaf's parent hash",
       [](KeyPackage& kp, GroupContext&, std::size_t n) {
         kp.leaf_node.source = CommitSource{Bytes(n, 7)};
       },
       kHashLength},
  };

  testing::Party peer("peer");
  const auto created = create_key_package(peer.id(), peer.signer, testing::kGroupTime);
  ASSERT_TRUE(created.has_value());
  GroupContext context;
  context.group_id = Bytes(16, 1);
  context.confirmed_transcript_hash = Bytes(kHashLength, 2);
  // Each check, as the key package path and the join path run it.
  const auto status = [](const KeyPackage& kp, const GroupContext& c) {
    if (auto s = check_key_package_bounds(kp); !s) return s;
    return check_group_bounds(c, RatchetTree(kp.leaf_node));
  };
  ASSERT_TRUE(status(created->key_package, context).has_value());

  for (const Bound& b : bounds) {
    for (const std::size_t size : {b.bound, b.bound + 1}) {
      KeyPackage kp = created->key_package;
      GroupContext c = context;
      b.set(kp, c, size);
      const ValidationStatus s = status(kp, c);
      if (size == b.bound) {
        EXPECT_TRUE(s.has_value()) << b.what << " at " << size;
      } else {
        ASSERT_FALSE(s.has_value()) << b.what << " at " << size;
        EXPECT_EQ(s.error(), ValidationError::Oversized) << b.what;
      }
    }
  }
}

// What other implementations put in a key package by default passes the bounds and the whole
// validation; what only a hostile peer would send is refused as oversized, not as malformed.
TEST(PeerBounds, OrdinaryKeyPackagesPassAndHostileOnesAreOversized) {
  // Every value registered today in each capability list, and all fifteen GREASE values.
  Capabilities registered;
  registered.versions = {ProtocolVersion::Mls10};
  for (std::uint16_t v = 1; v <= 7; ++v) registered.cipher_suites.push_back(CipherSuite{v});
  for (std::uint16_t v = 1; v <= 5; ++v) registered.extensions.push_back(ExtensionType{v});
  for (std::uint16_t v = 1; v <= 7; ++v) registered.proposals.push_back(ProposalType{v});
  registered.credentials = {CredentialType::Basic, CredentialType::X509};
  for (const std::uint16_t g : tovir::testing::kGrease) {
    registered.versions.push_back(ProtocolVersion{g});
    registered.cipher_suites.push_back(CipherSuite{g});
    registered.extensions.push_back(ExtensionType{g});
    registered.proposals.push_back(ProposalType{g});
    registered.credentials.push_back(CredentialType{g});
  }
  Capabilities thousand_suites = default_capabilities();
  for (std::uint16_t v = 0; v < 1000; ++v) thousand_suites.cipher_suites.push_back(CipherSuite{v});

  struct Row {
    const char* what;
    std::function<void(KeyPackage&)> shape;
    std::optional<ValidationError> refused;
  };
  const Row rows[] = {
      {"another implementation's defaults",
       [](KeyPackage& kp) {
         kp.leaf_node.capabilities = tovir::testing::ordinary_capabilities();
         kp.leaf_node.extensions = {Extension{kExtensionApplicationId, Bytes(16, 1)},
                                    Extension{tovir::testing::kGrease[2], {}}};
         kp.extensions = {Extension{0x000a, {}}, Extension{tovir::testing::kGrease[8], Bytes(300, 2)}};
       },
       std::nullopt},
      {"every registered and every GREASE value",
       [&](KeyPackage& kp) { kp.leaf_node.capabilities = registered; }, std::nullopt},
      // Nothing keeps a key package's own extensions: the size of the message bounds them.
      {"12,000 bytes of key package extensions",
       [](KeyPackage& kp) { kp.extensions = {Extension{tovir::testing::kGrease[8], Bytes(12000, 2)}}; },
       std::nullopt},
      {"a thousand cipher suites", [&](KeyPackage& kp) { kp.leaf_node.capabilities = thousand_suites; },
       ValidationError::Oversized},
      {"leaf extensions of 1,000 bytes",
       [](KeyPackage& kp) {
         kp.leaf_node.extensions = {Extension{kExtensionApplicationId, Bytes(1000, 1)}};
       },
       ValidationError::Oversized},
  };
  testing::Party peer("peer");
  for (const Row& r : rows) {
    auto created = create_key_package(peer.id(), peer.signer, testing::kGroupTime);
    ASSERT_TRUE(created.has_value());
    KeyPackage& kp = created->key_package;
    r.shape(kp);
    ASSERT_TRUE(sign_leaf_node(kp.leaf_node, peer.signer).has_value());
    ASSERT_TRUE(sign_key_package(kp, peer.signer).has_value());
    const ValidationStatus s = check_key_package(kp, testing::kGroupTime);
    if (!r.refused) {
      EXPECT_TRUE(s.has_value()) << r.what << ": " << validation_error_name(s.error());
      EXPECT_TRUE(check_group_bounds(GroupContext{}, RatchetTree(kp.leaf_node)).has_value()) << r.what;
    } else {
      ASSERT_FALSE(s.has_value()) << r.what;
      EXPECT_EQ(s.error(), *r.refused) << r.what;
    }
  }
}

// Parent nodes carry a key and a hash of the suite's lengths, and no more unmerged leaves than the
// tree has.
TEST(PeerBounds, ParentNodesAreBoundedToo) {
  testing::Party a("a");
  testing::Party b("b");
  const auto leaf = [](testing::Party& p) {
    return create_key_package(p.id(), p.signer, testing::kGroupTime)->key_package.leaf_node;
  };
  struct Row {
    const char* what;
    ParentNode parent;
    bool accepted;
  };
  const Row rows[] = {
      {"as a commit leaves it", {Bytes(32, 1), Bytes(32, 2), {1}}, true},
      {"longer key", {Bytes(33, 1), Bytes(32, 2), {}}, false},
      {"longer parent hash", {Bytes(32, 1), Bytes(33, 2), {}}, false},
      {"more unmerged leaves than leaves", {Bytes(32, 1), Bytes(32, 2), {0, 1, 1}}, false},
  };
  GroupContext context;
  context.group_id = Bytes(16, 1);
  for (const Row& r : rows) {
    auto tree = RatchetTree::from_nodes({Node{leaf(a)}, Node{r.parent}, Node{leaf(b)}});
    ASSERT_TRUE(tree.has_value()) << r.what;
    EXPECT_EQ(check_group_bounds(context, *tree).has_value(), r.accepted) << r.what;
  }
}

}  // namespace
}  // namespace tovir::mls
