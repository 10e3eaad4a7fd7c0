// Transcript hashes and the confirmation tag: the published vector, and agreement between the
// committer's and a receiver's view of the same commit.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mls/codec.hpp"
#include "mls/conformance/public_message.hpp"
#include "mls/framing.hpp"
#include "mls/messages.hpp"
#include "mls/secret_tree.hpp"
#include "mls/transcript.hpp"
#include "vectors.hpp"

namespace tovir::mls {
namespace {

using testing::hex;
using testing::hex_of;

constexpr const char* kFile = "mls/transcript-hashes.json";

TEST(TranscriptVectors, HashesAndConfirmationTag) {
  testing::for_each_entry(kFile, [&](const nlohmann::json& e) {
    const Bytes encoded = hex(e["authenticated_content"]);
    const auto content = tls::decode<AuthenticatedContent>(encoded);
    ASSERT_TRUE(content.has_value());
    // An encoding failure becomes an empty string here, which shows up as a mismatch with the
    // input.
    EXPECT_EQ(hex_of(tls::encode(*content).value_or(Bytes{})), hex_of(encoded));

    // The values form a chain: the old interim hash and the commit give the confirmed hash, that
    // hash gives the tag, and hash and tag together give the next interim hash.
    const auto confirmed =
        next_confirmed_transcript_hash(hex(e["interim_transcript_hash_before"]), *content);
    ASSERT_TRUE(confirmed.has_value());
    EXPECT_EQ(hex_of(*confirmed), e["confirmed_transcript_hash_after"].get<std::string>());

    const Bytes confirmation_key = hex(e["confirmation_key"]);
    const Bytes& tag = content->auth.confirmation_tag;
    EXPECT_EQ(hex_of(make_confirmation_tag(confirmation_key, *confirmed)), hex_of(tag));
    EXPECT_TRUE(verify_confirmation_tag(confirmation_key, *confirmed, tag));
    Bytes wrong_tag = tag;
    // Flipping the lowest bit of the last byte keeps the length right, so the refusal has to come
    // from comparing the contents.
    wrong_tag.back() ^= 1;
    EXPECT_FALSE(verify_confirmation_tag(confirmation_key, *confirmed, wrong_tag));

    const auto interim = next_interim_transcript_hash(*confirmed, tag);
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(hex_of(*interim), e["interim_transcript_hash_after"].get<std::string>());
  });
}

TEST(Transcript, OnlyCommitsEnterTheConfirmedHash) {
  AuthenticatedContent proposal;
  // A valid member sender leaves the content type as the reason for the refusal.
  proposal.content.sender.value = MemberSender{0};
  proposal.content.content = ProposalContent{Proposal{Remove{1}}};
  const auto result = next_confirmed_transcript_hash(Bytes{}, proposal);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error::InvalidValue);
}

// The committer hashes the AuthenticatedContent it signed; a receiver hashes the one it got from
// verification. Both must agree, for each wire format, or the members' epochs would diverge.
TEST(Transcript, CommitterAndReceiverAgree) {
  GroupContext context;
  context.group_id = {0x01, 0x02};
  context.epoch = 3;
  context.tree_hash = Bytes(kHashLength, 0x33);
  context.confirmed_transcript_hash = Bytes(kHashLength, 0x44);
  const SignatureKeyPair signer = SignatureKeyPair::generate();
  // Stands in for the receiver's member list: leaf 0 has a key and any other leaf has none. The
  // signer is captured by reference and must outlive the lookup.
  const MemberSignatureKeys keys = [&signer](LeafIndex leaf) -> std::optional<Bytes> {
    if (leaf.value != 0) return std::nullopt;
    return to_bytes(signer.public_key());
  };
  // The membership key serves the public branch below, and the encryption and sender data secrets
  // serve the private one; the confirmation key is used in both.
  const SecretBytes membership_key = random_secret(kHashLength);
  const SecretBytes confirmation_key = random_secret(kHashLength);
  const SecretBytes encryption_secret = random_secret(kHashLength);
  const SecretBytes sender_data_secret = random_secret(kHashLength);
  // Both sides have to start from the same interim hash, since it feeds into the confirmed hash.
  const Bytes interim_before(kHashLength, 0x55);

  for (const WireFormat wire_format : {WireFormat::PublicMessage, WireFormat::PrivateMessage}) {
    const std::string where = wire_format == WireFormat::PublicMessage ? "public" : "private";
    // Built anew in each pass because the commit is moved into the framed content, which is then
    // moved into signing.
    Commit commit;
    commit.proposals.push_back(ProposalOrRef{ProposalByValue{Proposal{Remove{1}}}});
    FramedContent framed{context.group_id, context.epoch, Sender{MemberSender{0}}, Bytes{0x09},
                         CommitContent{std::move(commit)}};
    auto sent = sign_content(wire_format, std::move(framed), context, signer);
    ASSERT_TRUE(sent.has_value()) << where;
    // The confirmed hash is taken while the tag is still unset, because the tag is computed from
    // it. The receiver hashes content that already carries the tag and must get the same value, so
    // the tag may not enter this hash.
    const auto confirmed = next_confirmed_transcript_hash(interim_before, *sent);
    ASSERT_TRUE(confirmed.has_value()) << where;
    // The tag must be in place before the message is protected, since the receiver reads it from
    // the verified content.
    sent->auth.confirmation_tag = make_confirmation_tag(confirmation_key, *confirmed);

    // Holds the result of either branch, so the comparison after them is the same for both
    // formats.
    std::optional<VerifiedContent> received;
    if (wire_format == WireFormat::PublicMessage) {
      auto message = protect_public(*sent, context, membership_key);
      ASSERT_TRUE(message.has_value()) << where;
      auto verified = verify_public(*message, context, membership_key, keys);
      ASSERT_TRUE(verified.has_value()) << where;
      received.emplace(std::move(*verified));
    } else {
      // Each side needs its own tree, as sending and receiving both use up keys. A tree that has
      // sent with a generation cannot receive it again, so one shared tree would fail to open its
      // own message.
      auto sender_tree = SecretTree::create(encryption_secret, 2);
      auto receiver_tree = SecretTree::create(encryption_secret, 2);
      ASSERT_TRUE(sender_tree && receiver_tree);
      auto message = protect_private(*sent, *sender_tree, sender_data_secret);
      ASSERT_TRUE(message.has_value()) << where;
      auto verified =
          unprotect_private(*message, context, *receiver_tree, sender_data_secret, keys);
      ASSERT_TRUE(verified.has_value()) << where;
      received.emplace(std::move(*verified));
    }

    // Hashing starts from the receiver's verified content, not from the committer's object, so a
    // field lost or altered on the way would show up here.
    const auto receiver_confirmed =
        next_confirmed_transcript_hash(interim_before, received->authenticated_content());
    ASSERT_TRUE(receiver_confirmed.has_value()) << where;
    EXPECT_EQ(hex_of(*receiver_confirmed), hex_of(*confirmed)) << where;
    // The receiver checks the tag it was sent against the hash it computed itself, which is how a
    // diverging transcript would be noticed.
    EXPECT_TRUE(verify_confirmation_tag(confirmation_key, *receiver_confirmed,
                                        received->auth().confirmation_tag))
        << where;
    EXPECT_EQ(
        hex_of(next_interim_transcript_hash(*receiver_confirmed, received->auth().confirmation_tag)
                   .value_or(Bytes{})),
        hex_of(next_interim_transcript_hash(*confirmed, sent->auth.confirmation_tag)
                   .value_or(Bytes{})))
        << where;
  }
}

}  // namespace
}  // namespace tovir::mls
