// The sizes a peer chooses for what a member keeps: each bound admits a field of exactly its size
// and refuses one more byte or value, whether the field comes in a key package or in the group
// of a Welcome. The checks of a whole Welcome and key package through the worker are in
// tests/unit/pairing/peer_sizes_test.cpp.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mls/codec.hpp"
#include "mls/key_package.hpp"
#include "mls/peer_bounds.hpp"
#include "mls/ratchet_tree.hpp"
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
  const auto capability_list = [](auto member) {
    return [member](KeyPackage& kp, GroupContext&, std::size_t n) {
      auto& list = kp.leaf_node.capabilities.*member;
      using Value = typename std::remove_reference_t<decltype(list)>::value_type;
      list.clear();
      for (std::size_t i = 0; i < n; ++i) list.push_back(static_cast<Value>(0xF000 + i));
    };
  };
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
      {"key package extensions",
       [](KeyPackage& kp, GroupContext&, std::size_t n) {
         kp.extensions = extensions_of_encoded_size(n);
       },
       kMaxKeyPackageExtensionsLength},
      {"versions", capability_list(&Capabilities::versions), kMaxCapabilityValues},
      {"cipher suites", capability_list(&Capabilities::cipher_suites), kMaxCapabilityValues},
      {"extension types", capability_list(&Capabilities::extensions), kMaxCapabilityValues},
      {"proposal types", capability_list(&Capabilities::proposals), kMaxCapabilityValues},
      {"credential types", capability_list(&Capabilities::credentials), kMaxCapabilityValues},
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
