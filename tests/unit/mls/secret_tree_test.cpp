/*
 * Checks the tree that turns one encryption secret into per-leaf, per-generation message keys.
 * Vector tests compare a receiving and a sending tree with stored keys. The fixture tests then pin
 * the ratchet policy: how far back skipped keys stay available, how far ahead a request may jump,
 * and that a key is handed out once. Later tests follow which node secrets remain after a leaf is
 * started, and check that a serialized tree resumes identically while contradictory state is
 * refused.
 */
#include "mls/secret_tree.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mls/cipher_suite.hpp"
#include "unit/mls/vectors.hpp"

namespace tovir::mls {
namespace {

using testing::hex;
using testing::hex_of;
using testing::text;

TEST(SecretTreeVectors, SecretTree) {
  testing::for_each_entry("mls/secret-tree.json", [&](const nlohmann::json& e) {
    const auto& sd = e["sender_data"];
    const auto sender_data =
        derive_sender_data_key(hex(sd["sender_data_secret"]), hex(sd["ciphertext"]));
    ASSERT_TRUE(sender_data.has_value());
    EXPECT_EQ(hex_of(sender_data->key), text(sd["key"]));
    EXPECT_EQ(hex_of(sender_data->nonce), text(sd["nonce"]));

    const auto& leaves = e["leaves"];
    // The leaf count is the length of the vector's list, and it must be a power of two or create
    // refuses it, as RejectsBadParameters shows.
    const auto n_leaves = static_cast<std::uint32_t>(leaves.size());
    // One tree receives (skipping generations as needed), the other sends its way up to each
    // generation; both must produce the published keys.
    auto receiver = SecretTree::create(hex(e["encryption_secret"]), n_leaves);
    auto sender = SecretTree::create(hex(e["encryption_secret"]), n_leaves);
    ASSERT_TRUE(receiver.has_value() && sender.has_value());
    for (std::uint32_t leaf = 0; leaf < n_leaves; ++leaf) {
      // A leaf's generations have to be listed in rising order. The sender cannot go back, and the
      // loop below takes at least one step for each entry.
      for (const auto& g : leaves[leaf]) {
        const auto generation = g["generation"].get<std::uint32_t>();
        SCOPED_TRACE("leaf " + std::to_string(leaf) + " generation " + std::to_string(generation));
        for (const auto& [kind, prefix] : {std::pair{RatchetKind::Handshake, "handshake"},
                                           std::pair{RatchetKind::Application, "application"}}) {
          const auto key = receiver->receiving_key(LeafIndex{leaf}, kind, generation);
          ASSERT_TRUE(key.has_value()) << error_name(key.error());
          EXPECT_EQ(key->generation, generation);
          EXPECT_EQ(hex_of(key->key), text(g[std::string(prefix) + "_key"]));
          EXPECT_EQ(hex_of(key->nonce), text(g[std::string(prefix) + "_nonce"]));

          // This failure is a placeholder that gives the variable a type and a value; the first
          // pass of the loop overwrites it.
          Expected<RatchetKey> sent = fail(Error::InvalidState);
          // If generations 1 and 15 were listed, the first entry would take sending keys 0 and 1
          // and the second keys 2 to 15, leaving the last one to compare.
          do {
            sent = sender->next_sending_key(LeafIndex{leaf}, kind);
            ASSERT_TRUE(sent.has_value());
          } while (sent->generation < generation);
          EXPECT_EQ(sent->key, key->key);
          EXPECT_EQ(sent->nonce, key->nonce);
        }
      }
    }
  });
}

// --- Ratchet policy ------------------------------------------------------------------------------

class SecretTreeTest : public ::testing::Test {
 protected:
  static constexpr LeafIndex kPeer{1};
  // The secret is a fixed byte pattern, so a second tree created with the same arguments yields
  // the same keys. GoogleTest builds a new fixture for each test, so no ratchet position carries
  // over.
  SecretTree tree = SecretTree::create(Bytes(kHashLength, 0x42), 2).value();

  Expected<RatchetKey> receive(std::uint32_t generation) {
    return tree.receiving_key(kPeer, RatchetKind::Application, generation);
  }
  // The ratchet pointer is dereferenced unchecked, so call this once the peer's ratchet exists;
  // the tests call receive first.
  std::vector<std::uint32_t> kept() const {
    return tree.find_ratchet(kPeer, RatchetKind::Application)->kept_generations();
  }
};

TEST_F(SecretTreeTest, KeepsSkippedKeysWithinToleranceAndUsesEachOnce) {
  ASSERT_TRUE(receive(10).has_value());
  // Reaching 10 skips 0 to 9, and a tolerance of 5 keeps 10 - 5 = 5 and upwards. Generation 10 is
  // handed out, not kept.
  EXPECT_EQ(kept(), (std::vector<std::uint32_t>{5, 6, 7, 8, 9}));
  EXPECT_EQ(receive(4).error(), Error::GenerationUnavailable);
  EXPECT_EQ(receive(10).error(), Error::GenerationUnavailable);  // already used
  ASSERT_TRUE(receive(7).has_value());
  EXPECT_EQ(receive(7).error(), Error::GenerationUnavailable);
  EXPECT_EQ(kept(), (std::vector<std::uint32_t>{5, 6, 8, 9}));
  // Moving the highest generation to 13 drops everything more than 5 behind it.
  ASSERT_TRUE(receive(13).has_value());
  // The jump to 13 adds the skipped 11 and 12, and the floor rises to 13 - 5 = 8. That drops 5 and
  // 6, while 7 and 10 were already used.
  EXPECT_EQ(kept(), (std::vector<std::uint32_t>{8, 9, 11, 12}));
  EXPECT_EQ(receive(6).error(), Error::GenerationUnavailable);
  // Generation 8 sits exactly on the floor and is still available.
  ASSERT_TRUE(receive(8).has_value());
}

TEST_F(SecretTreeTest, ReceivedKeysMatchSentKeysInAnyOrder) {
  SecretTree sender = SecretTree::create(Bytes(kHashLength, 0x42), 2).value();
  std::vector<RatchetKey> sent;
  for (int i = 0; i < 6; ++i) {
    sent.push_back(sender.next_sending_key(kPeer, RatchetKind::Application).value());
  }
  // Asking for 5 first skips 0 to 4, which all lie within the tolerance of 5. The later requests
  // are therefore served from kept keys, in whatever order they come.
  for (std::uint32_t g : {5u, 0u, 3u, 1u, 4u, 2u}) {
    SCOPED_TRACE(g);
    const auto key = receive(g);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->key, sent[g].key);
    EXPECT_EQ(key->nonce, sent[g].nonce);
  }
  // The two content types use unrelated ratchets.
  EXPECT_NE(tree.receiving_key(kPeer, RatchetKind::Handshake, 0)->key, sent[0].key);
}

TEST_F(SecretTreeTest, RefusesGenerationsBeyondTheForwardDistance) {
  // With D as the limit and 0 as the next generation, D + 1 is one step too far and D is the last
  // one accepted.
  EXPECT_EQ(receive(kMaximumForwardDistance + 1).error(), Error::GenerationTooFar);
  // A refused request must not move the ratchet, or a single bad generation number would cost the
  // receiver its valid keys.
  EXPECT_EQ(tree.find_ratchet(kPeer, RatchetKind::Application)->next_generation(), 0u);
  ASSERT_TRUE(receive(kMaximumForwardDistance).has_value());
  // The distance counts from the next expected generation.
  EXPECT_EQ(receive(2 * kMaximumForwardDistance + 2).error(), Error::GenerationTooFar);
  // After D was received the next generation is D + 1. A request for 2D + 1 is D ahead and passes,
  // while 2D + 2 is D + 1 ahead and fails.
  ASSERT_TRUE(receive(2 * kMaximumForwardDistance + 1).has_value());
}

TEST_F(SecretTreeTest, SenderKeepsNoPastKeys) {
  const LeafIndex self{0};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(tree.next_sending_key(self, RatchetKind::Handshake));
  const SenderRatchet* r = tree.find_ratchet(self, RatchetKind::Handshake);
  EXPECT_EQ(r->next_generation(), 3u);
  EXPECT_TRUE(r->kept_generations().empty());
  // Sending discards each key as it is returned, so generation 1 cannot be fetched afterwards
  // through the receiving call.
  EXPECT_EQ(tree.receiving_key(self, RatchetKind::Handshake, 1).error(),
            Error::GenerationUnavailable);
}

TEST(SecretTree, DeletesConsumedNodeSecrets) {
  SecretTree tree = SecretTree::create(Bytes(kHashLength, 1), 8).value();
  // Eight leaves make nodes 0 to 14 with the root at 7, and a new tree holds the root secret
  // alone.
  EXPECT_EQ(tree.held_node_secrets(), (std::vector<NodeIndex>{NodeIndex{7}}));
  // Walking 7, 3, 1, 0 replaces each secret by those of its two children, which leaves the
  // siblings 11, 5 and 2.
  ASSERT_TRUE(tree.next_sending_key(LeafIndex{0}, RatchetKind::Application));
  // The root and the path to leaf 0 are gone; the copath of leaf 0 remains.
  EXPECT_EQ(tree.held_node_secrets(),
            (std::vector<NodeIndex>{NodeIndex{2}, NodeIndex{5}, NodeIndex{11}}));
  // Leaf 3 is node 6, below node 5. Node 5 is split into 4 and 6, and 6 is used up at once, so 4
  // takes the place of 5.
  ASSERT_TRUE(tree.receiving_key(LeafIndex{3}, RatchetKind::Application, 0));
  EXPECT_EQ(tree.held_node_secrets(),
            (std::vector<NodeIndex>{NodeIndex{2}, NodeIndex{4}, NodeIndex{11}}));
}

TEST(SecretTree, RejectsBadParameters) {
  EXPECT_EQ(SecretTree::create(Bytes(kHashLength, 1), 3).error(), Error::InvalidValue);
  EXPECT_EQ(SecretTree::create(Bytes(kHashLength, 1), 0).error(), Error::InvalidValue);
  // The secret must be as long as the hash; 16 bytes are refused as a bad key, not as a bad leaf
  // count.
  EXPECT_EQ(SecretTree::create(Bytes(16, 1), 2).error(), Error::InvalidKey);
  SecretTree tree = SecretTree::create(Bytes(kHashLength, 1), 2).value();
  // A two-leaf tree has leaves 0 and 1, so 2 is the first index outside it.
  EXPECT_EQ(tree.next_sending_key(LeafIndex{2}, RatchetKind::Handshake).error(),
            Error::InvalidState);
  // A default-constructed tree holds no secrets, and its use is reported as an error value.
  EXPECT_EQ(SecretTree{}.next_sending_key(LeafIndex{0}, RatchetKind::Handshake).error(),
            Error::InvalidState);
}

// --- Persistence ---------------------------------------------------------------------------------

TEST(SecretTree, RestoredStateContinuesExactly) {
  SecretTree original = SecretTree::create(Bytes(kHashLength, 9), 4).value();
  ASSERT_TRUE(original.next_sending_key(LeafIndex{0}, RatchetKind::Application));
  ASSERT_TRUE(original.receiving_key(LeafIndex{2}, RatchetKind::Application, 8));
  // Receiving 8 keeps 3 to 7, and taking 5 leaves 3, 4, 6 and 7. The saved state thus has a gap
  // that must survive the round trip.
  ASSERT_TRUE(original.receiving_key(LeafIndex{2}, RatchetKind::Application, 5));

  const auto saved = original.serialize();
  ASSERT_TRUE(saved.has_value());
  auto restored = SecretTree::deserialize(*saved);
  ASSERT_TRUE(restored.has_value()) << error_name(restored.error());
  // Serializing the restored tree must give the same bytes, so nothing was lost or reordered.
  EXPECT_EQ(restored->serialize().value(), *saved);

  // Every next step gives the same result on both, successes and failures alike.
  auto same = [&](auto op) {
    // Each operation runs once on both trees, so they advance together and the later calls depend
    // on the earlier ones.
    const auto a = op(original);
    const auto b = op(*restored);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) {
      EXPECT_EQ(a->generation, b->generation);
      EXPECT_EQ(a->key, b->key);
      EXPECT_EQ(a->nonce, b->nonce);
    } else {
      EXPECT_EQ(a.error(), b.error());
    }
  };
  same([](SecretTree& t) { return t.next_sending_key(LeafIndex{0}, RatchetKind::Application); });
  same([](SecretTree& t) { return t.receiving_key(LeafIndex{2}, RatchetKind::Application, 4); });
  // Generation 5 was used before saving, so both trees must fail here with the same error.
  same([](SecretTree& t) { return t.receiving_key(LeafIndex{2}, RatchetKind::Application, 5); });
  same([](SecretTree& t) { return t.receiving_key(LeafIndex{2}, RatchetKind::Application, 7); });
  // Leaves 3 and 1 had not been started before saving; their ratchets come from the restored node
  // secrets 6 and 2.
  same([](SecretTree& t) { return t.receiving_key(LeafIndex{3}, RatchetKind::Handshake, 2); });
  same([](SecretTree& t) { return t.receiving_key(LeafIndex{1}, RatchetKind::Handshake, 0); });
}

TEST(SecretTree, RejectsInconsistentState) {
  // Layout: format(1) n_leaves(4) tolerance(4) distance(4) nodes<V> leaves<V>.
  const std::string secret(2 * kHashLength, 'a');  // 32 bytes as hex
  const std::string root_node =
      "00000001"
      "20" +
      secret;  // node 1, secret<V>
  // In the layout above these are a tolerance of 5 and a distance of 0x3e8 = 1000.
  const std::string policy =
      "00000005"
      "000003e8";
  // The caller passes kept with its length prefix already in place, so an empty list is "00".
  auto ratchet = [&](const char* next_generation, const std::string& kept) {
    return "20" + secret + std::string(next_generation) + kept;
  };
  // A leaf record is its index followed by two ratchets, both present even when neither has moved.
  const std::string leaf0 = "00000000" + ratchet("00000000", "00") + ratchet("00000000", "00");
  // Two hex digits make one byte, so the prefix counts half the characters: root_node has 74
  // digits and gets a length of 37.
  auto vec = [](const std::string& contents) {
    const auto prefix = tls::encode_varint(contents.size() / 2);
    return to_hex(prefix.view()) + contents;
  };
  auto state = [&](const char* format, const char* n_leaves, const std::string& nodes,
                   const std::string& leaves) {
    return from_hex(std::string(format) + n_leaves + policy + vec(nodes) + vec(leaves)).value();
  };

  // A fresh two-leaf tree decodes.
  ASSERT_TRUE(SecretTree::deserialize(state("01", "00000002", root_node, "")).has_value());

  struct Case {
    const char* name;
    Bytes input;
    Error error;
  };
  // A kept key is its generation, here 3, then a 16-byte key and a 12-byte nonce, each with a
  // length prefix.
  const std::string key =
      "00000003"
      "10" +
      std::string(32, 'b') + "0c" + std::string(24, 'c');
  // The contradictions matter for different reasons. A held root could derive leaf 0 again after
  // it was started, and with no node secret nothing could ever yield leaf 1. A kept generation 3
  // is impossible while the ratchet itself still stands at 3. The truncated entry stops after its
  // secret's length byte.
  const Case cases[] = {
      {"unknown format", state("02", "00000002", root_node, ""), Error::InvalidState},
      {"leaf count not a power of two", state("01", "00000003", root_node, ""),
       Error::InvalidState},
      {"root held and leaf 0 started", state("01", "00000002", root_node, leaf0),
       Error::InvalidState},
      {"leaf 1 not covered", state("01", "00000002", "", leaf0), Error::InvalidState},
      {"kept key not behind the ratchet",
       state("01", "00000002",
             "00000002"
             "20" +
                 secret,
             "00000000" + ratchet("00000003", vec(key)) + ratchet("00000000", "00")),
       Error::InvalidState},
      {"truncated", state("01", "00000002", root_node.substr(0, 10), ""), Error::Truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = SecretTree::deserialize(c.input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(error_name(result.error()), std::string(error_name(c.error)));
  }
  // The same kept key is fine once the ratchet is past it.
  EXPECT_TRUE(SecretTree::deserialize(
                  state("01", "00000002",
                        "00000002"
                        "20" +
                            secret,
                        "00000000" + ratchet("00000004", vec(key)) + ratchet("00000000", "00")))
                  .has_value());
}

}  // namespace
}  // namespace tovir::mls
