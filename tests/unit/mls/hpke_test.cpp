/*
 * Exercises base-mode HPKE in two ways: against recorded vectors, where intermediate values are
 * compared as hex, and against freshly generated keys, where only round trips, mismatches and
 * errors can be compared. The vector tests share one checker that goes from key derivation through
 * encapsulation to a sender and a receiver context. In that checker both contexts carry state from
 * one message to the next, so each message sealed by one must be opened by the other before the
 * next is sealed. The focused tests generate their own input and need no vector file.
 */
#include <gtest/gtest.h>

#include <string>

#include "mls/cipher_suite.hpp"
#include "unit/mls/vectors.hpp"

namespace tovir::mls {
namespace {

using testing::hex;
using testing::hex_of;
using testing::text;

// Checks one HPKE vector file: key derivation, encapsulation, the key schedule, every encryption
// (sealed by a sender context and opened by a recipient context kept in step) and every export.
void check_hpke_file(const std::string& file) {
  const auto doc = testing::load_vectors(file);
  // An empty document would skip the loop and let the test pass with nothing checked.
  ASSERT_FALSE(doc.empty());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    SCOPED_TRACE(file + " entry " + std::to_string(i));
    const auto& e = doc[i];
    // A failed ASSERT returns from this function, so an entry for another mode or algorithm ends
    // the whole file, not just that entry.
    ASSERT_EQ(e["mode"].get<int>(), hpke::kModeBase);
    ASSERT_EQ(e["kem_id"].get<int>(), hpke::kKemId);
    ASSERT_EQ(e["kdf_id"].get<int>(), hpke::kKdfId);
    ASSERT_EQ(e["aead_id"].get<int>(), hpke::kAeadId);

    const auto recipient = HpkeKeyPair::derive(hex(e["ikmR"]));
    ASSERT_TRUE(recipient.has_value());
    EXPECT_EQ(hex_of(recipient->private_key), text(e["skRm"]));
    EXPECT_EQ(hex_of(recipient->public_key), text(e["pkRm"]));
    // This pair is only compared with the vector; the deterministic calls below take ikmE itself,
    // which makes their otherwise random output repeatable.
    const auto ephemeral = HpkeKeyPair::derive(hex(e["ikmE"]));
    ASSERT_TRUE(ephemeral.has_value());
    EXPECT_EQ(hex_of(ephemeral->private_key), text(e["skEm"]));
    EXPECT_EQ(hex_of(ephemeral->public_key), text(e["pkEm"]));

    const auto encapsulation = hpke::encap_deterministic(recipient->public_key, hex(e["ikmE"]));
    ASSERT_TRUE(encapsulation.has_value());
    EXPECT_EQ(hex_of(encapsulation->enc), text(e["enc"]));
    EXPECT_EQ(hex_of(encapsulation->shared_secret), text(e["shared_secret"]));
    // Decapsulation starts from the recorded enc, so it is checked independently of the
    // encapsulation above.
    const auto decapsulated = hpke::decap(hex(e["enc"]), *recipient);
    ASSERT_TRUE(decapsulated.has_value());
    EXPECT_EQ(hex_of(*decapsulated), text(e["shared_secret"]));

    const Bytes info = hex(e["info"]);
    auto sender = hpke::setup_base_s_deterministic(recipient->public_key, info, hex(e["ikmE"]));
    ASSERT_TRUE(sender.has_value());
    EXPECT_EQ(hex_of(sender->enc), text(e["enc"]));
    // The references point into the sender and receiver results, so sealing and opening change the
    // contexts held there.
    hpke::Context& s = sender->context;
    EXPECT_EQ(hex_of(s.key()), text(e["key"]));
    EXPECT_EQ(hex_of(s.base_nonce()), text(e["base_nonce"]));
    EXPECT_EQ(hex_of(s.exporter_secret()), text(e["exporter_secret"]));
    auto receiver = hpke::setup_base_r(hex(e["enc"]), *recipient, info);
    ASSERT_TRUE(receiver.has_value());
    hpke::Context& r = *receiver;

    const auto& encryptions = e["encryptions"];
    ASSERT_FALSE(encryptions.empty());
    for (std::size_t j = 0; j < encryptions.size(); ++j) {
      SCOPED_TRACE("encryption " + std::to_string(j));
      const auto& enc = encryptions[j];
      // Entries without a sequence number are consecutive; others may skip ahead, and both
      // contexts then advance through throw-away messages.
      const std::uint64_t sequence = enc.contains("sequence_number")
                                         ? enc["sequence_number"].get<std::uint64_t>()
                                         : s.sequence_number();
      // If s stands at 2 and the entry says 4, the loop uses up 2 and 3 and the real message is
      // sealed at 4. A number below the current one would skip the loop, and the ciphertext
      // comparison would then fail because the nonce differs.
      while (s.sequence_number() < sequence) {
        const auto filler = s.seal({}, {});
        ASSERT_TRUE(filler.has_value());
        ASSERT_TRUE(r.open({}, *filler).has_value());
      }
      const auto ciphertext = s.seal(hex(enc["aad"]), hex(enc["plaintext"]));
      ASSERT_TRUE(ciphertext.has_value());
      EXPECT_EQ(hex_of(*ciphertext), text(enc["ciphertext"]));
      // Opening the recorded ciphertext rather than the one just sealed tests the receiver on its
      // own, and moves it on to match the sender.
      const auto plaintext = r.open(hex(enc["aad"]), hex(enc["ciphertext"]));
      ASSERT_TRUE(plaintext.has_value());
      EXPECT_EQ(hex_of(*plaintext), text(enc["plaintext"]));
    }

    const auto& exports = e["exports"];
    ASSERT_FALSE(exports.empty());
    for (std::size_t j = 0; j < exports.size(); ++j) {
      SCOPED_TRACE("export " + std::to_string(j));
      const auto& x = exports[j];
      const Bytes context = hex(x["exporter_context"]);
      const std::size_t length = x["L"].get<std::size_t>();
      // Exports come from the exporter secret and not from the sequence number, so the messages
      // already exchanged do not affect them.
      const auto from_sender = s.export_secret(context, length);
      const auto from_receiver = r.export_secret(context, length);
      ASSERT_TRUE(from_sender.has_value());
      ASSERT_TRUE(from_receiver.has_value());
      EXPECT_EQ(hex_of(*from_sender), text(x["exported_value"]));
      EXPECT_EQ(hex_of(*from_receiver), text(x["exported_value"]));
    }
  }
}

TEST(HpkeVectors, Rfc9180AppendixBase) {
  check_hpke_file("hpke/rfc9180-appendix-A.1.1-base.json");
}

TEST(HpkeVectors, CfrgBaseX25519Sha256Aes128Gcm) {
  check_hpke_file("hpke/test-vectors-779d028-mode0-x25519-sha256-aes128gcm.json");
}

// --- Focused checks ------------------------------------------------------------------------------

TEST(Hpke, SingleShotRoundTripAndMismatches) {
  const HpkeKeyPair recipient = HpkeKeyPair::generate();
  const Bytes info = {1, 2};
  const Bytes aad = {3};
  const Bytes plaintext(1024, 0x5c);
  const auto sealed = hpke::seal_base(recipient.public_key, info, aad, plaintext);
  ASSERT_TRUE(sealed.has_value());
  const auto opened = hpke::open_base(sealed->kem_output, recipient, info, aad, sealed->ciphertext);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(equal(*opened, plaintext));

  // The info bytes feed the key schedule, so {1} in place of {1, 2} yields another key, and the
  // mismatch shows up only when the ciphertext fails to authenticate.
  EXPECT_EQ(
      hpke::open_base(sealed->kem_output, recipient, Bytes{1}, aad, sealed->ciphertext).error(),
      Error::AuthenticationFailed);
  // An unrelated but valid key pair still decapsulates, to a different shared secret, so the error
  // is again the authentication one.
  EXPECT_EQ(
      hpke::open_base(sealed->kem_output, HpkeKeyPair::generate(), info, aad, sealed->ciphertext)
          .error(),
      Error::AuthenticationFailed);
  // Each seal uses a fresh ephemeral key.
  const auto again = hpke::seal_base(recipient.public_key, info, aad, plaintext);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->kem_output, sealed->kem_output);
}

TEST(Hpke, FailedOpenDoesNotAdvanceTheSequence) {
  const HpkeKeyPair recipient = HpkeKeyPair::generate();
  auto sender = hpke::setup_base_s(recipient.public_key, {});
  ASSERT_TRUE(sender.has_value());
  auto receiver = hpke::setup_base_r(sender->enc, recipient, {});
  ASSERT_TRUE(receiver.has_value());
  // Both messages are sealed before either is opened: the first at sequence 0, the second at 1.
  const Bytes first = sender->context.seal({}, Bytes{1}).value();
  const Bytes second = sender->context.seal({}, Bytes{2}).value();
  // Out of order: the second message does not open at sequence 0, and nothing moves.
  EXPECT_EQ(receiver->open({}, second).error(), Error::AuthenticationFailed);
  EXPECT_EQ(receiver->sequence_number(), 0u);
  // Had the failed open advanced the receiver, this message would be tried at sequence 1 and
  // rejected. Its success moves the receiver to 1, which the second message needs.
  EXPECT_EQ(receiver->open({}, first).value(), SecretBytes{1});
  EXPECT_EQ(receiver->open({}, second).value(), SecretBytes{2});
}

TEST(Hpke, DeriveKeyPairIsDeterministic) {
  const Bytes ikm(32, 0x77);
  const auto a = HpkeKeyPair::derive(ikm);
  const auto b = HpkeKeyPair::derive(ikm);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->private_key, b->private_key);
  EXPECT_EQ(a->public_key, b->public_key);
  // Rebuilding from the private key alone must give the same public key, which ties the two halves
  // of the derived pair together.
  EXPECT_EQ(HpkeKeyPair::from_private_key(a->private_key)->public_key, a->public_key);
}

}  // namespace
}  // namespace tovir::mls
