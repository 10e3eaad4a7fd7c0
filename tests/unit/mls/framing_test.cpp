// Message framing: the published protection vectors (unprotecting the given messages, and our own
// protection read back), then the refusals that matter: tampering, padding, replay, another
// epoch or group, an unknown sender, a wrong key or context.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "mls/cipher_suite.hpp"
#include "mls/codec.hpp"
#include "mls/conformance/public_message.hpp"
#include "mls/framing.hpp"
#include "mls/messages.hpp"
#include "mls/secret_tree.hpp"
#include "vectors.hpp"

namespace tovir::mls {
namespace {

using testing::hex;
using testing::hex_of;

constexpr const char* kProtectionFile = "mls/message-protection.json";
// The protection vectors describe a two-member group whose sender is leaf 1.
constexpr std::uint32_t kVectorLeafCount = 2;
constexpr LeafIndex kVectorSender{1};

// The signature keys of a group where only the given leaves hold members.
MemberSignatureKeys keys_of(std::vector<std::pair<LeafIndex, Bytes>> members) {
  return [members = std::move(members)](LeafIndex leaf) -> std::optional<Bytes> {
    for (const auto& [index, key] : members) {
      if (index == leaf) return key;
    }
    return std::nullopt;
  };
}

Bytes encoded_content(const Content& content) {
  return std::visit(
      [](const auto& c) -> Bytes {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, ApplicationContent>) {
          return to_bytes(c.application_data);
        } else if constexpr (std::is_same_v<std::decay_t<decltype(c)>, ProposalContent>) {
          return tls::encode(c.proposal).value_or(Bytes{});
        } else {
          return tls::encode(c.commit).value_or(Bytes{});
        }
      },
      content);
}

// --- Published vectors ---------------------------------------------------------------------------

struct ProtectionVector {
  GroupContext context;
  SignatureKeyPair signer;
  Bytes signature_pub;
  Bytes encryption_secret;
  Bytes sender_data_secret;
  Bytes membership_key;
  nlohmann::json entry;

  SecretTree fresh_tree() const {
    auto tree = SecretTree::create(encryption_secret, kVectorLeafCount);
    EXPECT_TRUE(tree.has_value());
    return std::move(tree).value_or(SecretTree{});
  }
  MemberSignatureKeys keys() const { return keys_of({{kVectorSender, signature_pub}}); }
};

ProtectionVector load_protection_vector() {
  const auto vectors = testing::load_vectors(kProtectionFile);
  EXPECT_EQ(vectors.size(), 1u);
  ProtectionVector v;
  v.entry = vectors.at(0);
  const auto& e = v.entry;
  v.context.group_id = hex(e["group_id"]);
  v.context.epoch = e["epoch"].get<std::uint64_t>();
  v.context.tree_hash = hex(e["tree_hash"]);
  v.context.confirmed_transcript_hash = hex(e["confirmed_transcript_hash"]);
  auto signer = SignatureKeyPair::from_seed(hex(e["signature_priv"]));
  EXPECT_TRUE(signer.has_value());
  if (signer) v.signer = std::move(*signer);
  v.signature_pub = hex(e["signature_pub"]);
  v.encryption_secret = hex(e["encryption_secret"]);
  v.sender_data_secret = hex(e["sender_data_secret"]);
  v.membership_key = hex(e["membership_key"]);
  return v;
}

// The raw content of a vector case, as our Content type.
std::optional<Content> vector_content(const std::string& name, const Bytes& raw) {
  if (name == "application") return Content{ApplicationContent{to_secret(raw)}};
  if (name == "proposal") {
    auto p = tls::decode<Proposal>(raw);
    if (!p) return std::nullopt;
    return Content{ProposalContent{std::move(*p)}};
  }
  auto c = tls::decode<Commit>(raw);
  if (!c) return std::nullopt;
  return Content{CommitContent{std::move(*c)}};
}

template <class M>
std::optional<M> decode_as(const Bytes& encoded) {
  auto message = tls::decode<MlsMessage>(encoded);
  if (!message) return std::nullopt;
  auto* inner = std::get_if<M>(&message->message);
  if (inner == nullptr) return std::nullopt;
  return std::move(*inner);
}

TEST(MessageProtectionVectors, PublishedMessagesUnprotect) {
  const ProtectionVector v = load_protection_vector();
  ASSERT_EQ(hex_of(v.signer.public_key()), hex_of(v.signature_pub));

  for (const std::string name : {"proposal", "commit", "application"}) {
    const std::string where = std::string(kProtectionFile) + " entry 0 " + name;
    const Bytes raw = hex(v.entry[name]);

    // Public form (not published for application data, which is never sent in public).
    if (v.entry.contains(name + "_pub")) {
      const auto message = decode_as<PublicMessage>(hex(v.entry[name + "_pub"]));
      ASSERT_TRUE(message.has_value()) << where << "_pub";
      const auto verified = verify_public(*message, v.context, v.membership_key, v.keys());
      ASSERT_TRUE(verified.has_value()) << where << "_pub: " << error_name(verified.error());
      EXPECT_EQ(verified->sender(), kVectorSender) << where;
      EXPECT_EQ(verified->wire_format(), WireFormat::PublicMessage) << where;
      EXPECT_EQ(hex_of(encoded_content(verified->content().content)), hex_of(raw)) << where;
    }

    const auto message = decode_as<PrivateMessage>(hex(v.entry[name + "_priv"]));
    ASSERT_TRUE(message.has_value()) << where << "_priv";
    SecretTree tree = v.fresh_tree();
    const auto verified =
        unprotect_private(*message, v.context, tree, v.sender_data_secret, v.keys());
    ASSERT_TRUE(verified.has_value()) << where << "_priv: " << error_name(verified.error());
    EXPECT_EQ(verified->sender(), kVectorSender) << where;
    EXPECT_EQ(verified->wire_format(), WireFormat::PrivateMessage) << where;
    EXPECT_EQ(hex_of(encoded_content(verified->content().content)), hex_of(raw)) << where;
  }
}

TEST(MessageProtectionVectors, OwnProtectionUnprotects) {
  const ProtectionVector v = load_protection_vector();
  SecretTree sender_tree = v.fresh_tree();
  SecretTree receiver_tree = v.fresh_tree();

  for (const std::string name : {"proposal", "commit", "application"}) {
    const std::string where = std::string(kProtectionFile) + " entry 0 " + name;
    const Bytes raw = hex(v.entry[name]);
    for (const WireFormat wire_format : {WireFormat::PublicMessage, WireFormat::PrivateMessage}) {
      if (name == "application" && wire_format == WireFormat::PublicMessage) continue;
      const std::string case_name =
          where + (wire_format == WireFormat::PublicMessage ? " public" : " private");
      auto content = vector_content(name, raw);
      ASSERT_TRUE(content.has_value()) << case_name;
      FramedContent framed{v.context.group_id, v.context.epoch, Sender{MemberSender{1}},
                           Bytes{0x61, 0x64}, std::move(*content)};
      auto signed_content = sign_content(wire_format, std::move(framed), v.context, v.signer);
      ASSERT_TRUE(signed_content.has_value()) << case_name;
      if (name == "commit") signed_content->auth.confirmation_tag = Bytes(kHashLength, 0x5c);

      std::optional<VerifiedContent> verified;
      if (wire_format == WireFormat::PublicMessage) {
        auto message = protect_public(*signed_content, v.context, v.membership_key);
        ASSERT_TRUE(message.has_value()) << case_name;
        // Through the wire encoding, as a peer would see it.
        auto wire = tls::encode(MlsMessage{ProtocolVersion::Mls10, *message});
        ASSERT_TRUE(wire.has_value()) << case_name;
        auto received = decode_as<PublicMessage>(*wire);
        ASSERT_TRUE(received.has_value()) << case_name;
        auto result = verify_public(*received, v.context, v.membership_key, v.keys());
        ASSERT_TRUE(result.has_value()) << case_name << ": " << error_name(result.error());
        verified.emplace(std::move(*result));
      } else {
        auto message = protect_private(*signed_content, sender_tree, v.sender_data_secret);
        ASSERT_TRUE(message.has_value()) << case_name;
        auto wire = tls::encode(MlsMessage{ProtocolVersion::Mls10, *message});
        ASSERT_TRUE(wire.has_value()) << case_name;
        auto received = decode_as<PrivateMessage>(*wire);
        ASSERT_TRUE(received.has_value()) << case_name;
        auto result =
            unprotect_private(*received, v.context, receiver_tree, v.sender_data_secret, v.keys());
        ASSERT_TRUE(result.has_value()) << case_name << ": " << error_name(result.error());
        verified.emplace(std::move(*result));
      }
      EXPECT_EQ(verified->sender(), kVectorSender) << case_name;
      EXPECT_EQ(hex_of(verified->authenticated_data()), "6164") << case_name;
      EXPECT_EQ(hex_of(encoded_content(verified->content().content)), hex_of(raw)) << case_name;
      EXPECT_EQ(hex_of(verified->auth().signature), hex_of(signed_content->auth.signature))
          << case_name;
      EXPECT_EQ(hex_of(verified->auth().confirmation_tag),
                hex_of(signed_content->auth.confirmation_tag))
          << case_name;
    }
  }
}

// --- A two-member group with fresh keys ---------------------------------------------------------

class TwoMemberFraming : public ::testing::Test {
 protected:
  static constexpr LeafIndex kAlice{0};
  static constexpr LeafIndex kBob{1};
  static constexpr std::uint32_t kLeaves = 2;

  void SetUp() override {
    context_.group_id = {0x67, 0x72, 0x6f, 0x75, 0x70};
    context_.epoch = 7;
    context_.tree_hash = Bytes(kHashLength, 0x11);
    context_.confirmed_transcript_hash = Bytes(kHashLength, 0x22);
    alice_key_ = SignatureKeyPair::generate();
    bob_key_ = SignatureKeyPair::generate();
    encryption_secret_ = random_secret(kHashLength);
    sender_data_secret_ = random_secret(kHashLength);
    membership_key_ = random_secret(kHashLength);
    alice_tree_ = new_tree();
    bob_tree_ = new_tree();
  }

  SecretTree new_tree() const {
    auto tree = SecretTree::create(encryption_secret_, kLeaves);
    EXPECT_TRUE(tree.has_value());
    return std::move(tree).value_or(SecretTree{});
  }

  MemberSignatureKeys keys() const {
    return keys_of({{kAlice, to_bytes(alice_key_.public_key())},
                    {kBob, to_bytes(bob_key_.public_key())}});
  }

  FramedContent framed(Content content) const {
    return FramedContent{context_.group_id, context_.epoch, Sender{MemberSender{kAlice.value}},
                         Bytes{}, std::move(content)};
  }

  AuthenticatedContent signed_application(const std::string& text,
                                          WireFormat wire_format = WireFormat::PrivateMessage) {
    auto content = sign_content(wire_format, framed(ApplicationContent{to_secret(as_bytes(text))}),
                                context_, alice_key_);
    EXPECT_TRUE(content.has_value());
    return std::move(content).value_or(AuthenticatedContent{});
  }

  AuthenticatedContent signed_proposal(WireFormat wire_format) {
    auto content = sign_content(wire_format, framed(ProposalContent{Proposal{Remove{1}}}),
                                context_, alice_key_);
    EXPECT_TRUE(content.has_value());
    return std::move(content).value_or(AuthenticatedContent{});
  }

  // Alice sends `text` as a PrivateMessage.
  PrivateMessage send(const std::string& text) {
    auto message = protect_private(signed_application(text), alice_tree_, sender_data_secret_);
    EXPECT_TRUE(message.has_value());
    return std::move(message).value_or(PrivateMessage{});
  }

  // Bob receives it in `context` (his own by default).
  Expected<VerifiedContent> receive(const PrivateMessage& message,
                                    const GroupContext* context = nullptr) {
    return unprotect_private(message, context != nullptr ? *context : context_, bob_tree_,
                             sender_data_secret_, keys());
  }

  GroupContext context_;
  SignatureKeyPair alice_key_;
  SignatureKeyPair bob_key_;
  SecretBytes encryption_secret_;
  SecretBytes sender_data_secret_;
  SecretBytes membership_key_;
  SecretTree alice_tree_;
  SecretTree bob_tree_;
};

std::string text_of(const VerifiedContent& content) {
  const SecretBytes* data = content.application_data();
  return data != nullptr ? std::string(as_text(*data)) : std::string("<not application>");
}

TEST_F(TwoMemberFraming, ApplicationDataArrivesOnceAndOutOfOrderWithinTolerance) {
  const PrivateMessage first = send("one");
  const PrivateMessage second = send("two");
  const PrivateMessage third = send("three");

  auto got_third = receive(third);
  ASSERT_TRUE(got_third.has_value()) << error_name(got_third.error());
  EXPECT_EQ(text_of(*got_third), "three");
  EXPECT_EQ(got_third->sender(), kAlice);
  EXPECT_EQ(got_third->content_type(), ContentType::Application);

  auto got_first = receive(first);
  ASSERT_TRUE(got_first.has_value()) << error_name(got_first.error());
  EXPECT_EQ(text_of(*got_first), "one");

  // Each generation's key is deleted once used: a replay is refused, the skipped one still works.
  const auto replay = receive(third);
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error(), Error::GenerationUnavailable);
  auto got_second = receive(second);
  ASSERT_TRUE(got_second.has_value());
  EXPECT_EQ(text_of(*got_second), "two");
}

TEST_F(TwoMemberFraming, HandshakeAndApplicationUseSeparateRatchets) {
  const PrivateMessage app = send("hello");
  auto proposal = protect_private(signed_proposal(WireFormat::PrivateMessage), alice_tree_,
                                  sender_data_secret_);
  ASSERT_TRUE(proposal.has_value());
  const SenderRatchet* handshake = alice_tree_.find_ratchet(kAlice, RatchetKind::Handshake);
  const SenderRatchet* application = alice_tree_.find_ratchet(kAlice, RatchetKind::Application);
  ASSERT_TRUE(handshake != nullptr && application != nullptr);
  EXPECT_EQ(handshake->next_generation(), 1u);
  EXPECT_EQ(application->next_generation(), 1u);

  auto got = receive(*proposal);
  ASSERT_TRUE(got.has_value()) << error_name(got.error());
  ASSERT_NE(got->proposal(), nullptr);
  EXPECT_EQ(got->proposal()->type(), ProposalType::Remove);
  EXPECT_TRUE(receive(app).has_value());
}

TEST_F(TwoMemberFraming, EveryFlippedBitIsRefusedAndConsumesNothing) {
  const PrivateMessage message = send("tamper with me");
  const auto wire = tls::encode(MlsMessage{ProtocolVersion::Mls10, message});
  ASSERT_TRUE(wire.has_value());

  for (std::size_t bit = 0; bit < wire->size() * 8; ++bit) {
    Bytes damaged = *wire;
    damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto decoded = tls::decode<MlsMessage>(damaged);
    if (!decoded) continue;  // refused by the decoder
    const auto* private_message = std::get_if<PrivateMessage>(&decoded->message);
    if (private_message == nullptr) continue;
    EXPECT_FALSE(receive(*private_message).has_value()) << "bit " << bit << " was accepted";
  }
  // None of the refusals consumed the key: the genuine message still arrives.
  auto genuine = receive(message);
  ASSERT_TRUE(genuine.has_value()) << error_name(genuine.error());
  EXPECT_EQ(text_of(*genuine), "tamper with me");
}

// Re-encrypts a PrivateMessage after changing its decrypted content, using the receiver's view of
// the keys: a valid-looking message from a member that builds the plaintext differently.
PrivateMessage reseal(const PrivateMessage& message, const SecretTree& receiver_tree,
                      BytesView sender_data_secret,
                      const std::function<void(SecretBytes&)>& change) {
  Bytes sender_data_aad;
  {
    tls::Writer w(sender_data_aad);
    w.opaque(message.group_id);
    tls::write(w, message.epoch);
    tls::write(w, message.content_type);
  }
  Bytes content_aad = sender_data_aad;
  {
    tls::Writer w(content_aad);
    w.opaque(message.authenticated_data);
  }
  auto sender_key = derive_sender_data_key(sender_data_secret, message.ciphertext);
  auto sender_plain = aead_open(sender_key->key, sender_key->nonce, sender_data_aad,
                                message.encrypted_sender_data);
  EXPECT_TRUE(sender_plain.has_value());
  const auto sender_data = tls::decode<SenderData>(*sender_plain);
  EXPECT_TRUE(sender_data.has_value());

  SecretTree tree = receiver_tree;
  auto key = tree.receiving_key(LeafIndex{sender_data->leaf_index}, RatchetKind::Application,
                                sender_data->generation);
  EXPECT_TRUE(key.has_value());
  SecretBytes nonce = key->nonce;
  for (std::size_t i = 0; i < kReuseGuardLength; ++i) nonce[i] ^= sender_data->reuse_guard[i];
  auto plaintext = aead_open(key->key, nonce, content_aad, message.ciphertext);
  EXPECT_TRUE(plaintext.has_value());
  change(*plaintext);

  PrivateMessage out = message;
  out.ciphertext = aead_seal(key->key, nonce, content_aad, *plaintext).value_or(Bytes{});
  auto new_sender_key = derive_sender_data_key(sender_data_secret, out.ciphertext);
  out.encrypted_sender_data = aead_seal(new_sender_key->key, new_sender_key->nonce,
                                        sender_data_aad, *sender_plain)
                                  .value_or(Bytes{});
  return out;
}

TEST_F(TwoMemberFraming, PaddingMustBeZero) {
  const PrivateMessage message = send("padded");
  const auto zero_padded = reseal(message, bob_tree_, sender_data_secret_,
                                  [](SecretBytes& p) { p.insert(p.end(), 16, 0x00); });
  const auto dirty_padded = reseal(message, bob_tree_, sender_data_secret_, [](SecretBytes& p) {
    p.insert(p.end(), 16, 0x00);
    p[p.size() - 5] = 0x01;
  });

  const auto dirty = receive(dirty_padded);
  ASSERT_FALSE(dirty.has_value());
  EXPECT_EQ(dirty.error(), Error::InvalidValue);

  // The same resealing with zero bytes is accepted: the refusal above is the padding check.
  auto zero = receive(zero_padded);
  ASSERT_TRUE(zero.has_value()) << error_name(zero.error());
  EXPECT_EQ(text_of(*zero), "padded");
}

TEST_F(TwoMemberFraming, TruncatedContentIsRefused) {
  const PrivateMessage message = send("cut");
  // Dropping the last byte leaves the signature one byte short of its length prefix.
  const auto truncated = reseal(message, bob_tree_, sender_data_secret_,
                                [](SecretBytes& p) { p.pop_back(); });
  const auto result = receive(truncated);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error::Truncated);
}

TEST_F(TwoMemberFraming, OtherEpochGroupOrContextIsRefused) {
  const PrivateMessage message = send("bound");

  struct Case {
    const char* name;
    std::function<void(GroupContext&)> change;
    Error expected;
  };
  const Case cases[] = {
      {"next epoch", [](GroupContext& c) { c.epoch += 1; }, Error::InvalidValue},
      {"previous epoch", [](GroupContext& c) { c.epoch -= 1; }, Error::InvalidValue},
      {"other group", [](GroupContext& c) { c.group_id.back() ^= 1; }, Error::InvalidValue},
      // Same group id and epoch but another tree: the signature covers the whole context.
      {"other tree hash", [](GroupContext& c) { c.tree_hash[0] ^= 1; },
       Error::AuthenticationFailed},
  };
  for (const auto& c : cases) {
    GroupContext other = context_;
    c.change(other);
    const auto result = receive(message, &other);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
  EXPECT_TRUE(receive(message).has_value());
}

TEST_F(TwoMemberFraming, SenderMustBeAMemberWithTheSigningKey) {
  const PrivateMessage message = send("who");

  const auto blank = unprotect_private(message, context_, bob_tree_, sender_data_secret_,
                                       keys_of({{kBob, to_bytes(bob_key_.public_key())}}));
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error(), Error::InvalidValue);

  const auto wrong_key =
      unprotect_private(message, context_, bob_tree_, sender_data_secret_,
                        keys_of({{kAlice, to_bytes(bob_key_.public_key())}}));
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_EQ(wrong_key.error(), Error::AuthenticationFailed);

  const auto wrong_sender_data = unprotect_private(message, context_, bob_tree_,
                                                   random_secret(kHashLength), keys());
  ASSERT_FALSE(wrong_sender_data.has_value());
  EXPECT_EQ(wrong_sender_data.error(), Error::AuthenticationFailed);

  EXPECT_TRUE(receive(message).has_value());
}

TEST_F(TwoMemberFraming, ProtectRefusesMisshapenContent) {
  // Signed for the other wire format: the signature covers it, so it cannot be switched.
  auto for_public = signed_proposal(WireFormat::PublicMessage);
  auto result = protect_private(for_public, alice_tree_, sender_data_secret_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error::InvalidValue);

  // A commit needs its confirmation tag before it is protected.
  auto commit =
      sign_content(WireFormat::PrivateMessage, framed(CommitContent{}), context_, alice_key_);
  ASSERT_TRUE(commit.has_value());
  result = protect_private(*commit, alice_tree_, sender_data_secret_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error::InvalidValue);
  commit->auth.confirmation_tag = Bytes(kHashLength, 0x01);
  EXPECT_TRUE(protect_private(*commit, alice_tree_, sender_data_secret_).has_value());

  // Content for another epoch, or from a non-member, is not signed at all.
  auto stale = framed(ApplicationContent{});
  stale.epoch = context_.epoch - 1;
  EXPECT_FALSE(sign_content(WireFormat::PrivateMessage, stale, context_, alice_key_));
  auto external = framed(ProposalContent{Proposal{Remove{1}}});
  external.sender.value = ExternalSender{0};
  EXPECT_FALSE(sign_content(WireFormat::PublicMessage, external, context_, alice_key_));
}

// --- PublicMessage ------------------------------------------------------------------------------

TEST_F(TwoMemberFraming, PublicMessageRefusals) {
  auto message = protect_public(signed_proposal(WireFormat::PublicMessage), context_,
                                membership_key_);
  ASSERT_TRUE(message.has_value());
  ASSERT_TRUE(verify_public(*message, context_, membership_key_, keys()).has_value());

  const auto wrong_membership =
      verify_public(*message, context_, random_secret(kHashLength), keys());
  ASSERT_FALSE(wrong_membership.has_value());
  EXPECT_EQ(wrong_membership.error(), Error::AuthenticationFailed);

  PublicMessage forged = *message;
  forged.auth.signature[3] ^= 0x40;
  const auto bad_signature = verify_public(forged, context_, membership_key_, keys());
  ASSERT_FALSE(bad_signature.has_value());
  EXPECT_EQ(bad_signature.error(), Error::AuthenticationFailed);

  // A member with the membership key cannot pass its content off as another member's: the
  // signature is checked against the named sender's key.
  const auto impersonated = verify_public(
      *message, context_, membership_key_, keys_of({{kAlice, to_bytes(bob_key_.public_key())}}));
  ASSERT_FALSE(impersonated.has_value());
  EXPECT_EQ(impersonated.error(), Error::AuthenticationFailed);

  GroupContext next = context_;
  next.epoch += 1;
  const auto other_epoch = verify_public(*message, next, membership_key_, keys());
  ASSERT_FALSE(other_epoch.has_value());
  EXPECT_EQ(other_epoch.error(), Error::InvalidValue);

  // Application data is never sent or accepted in public.
  EXPECT_FALSE(sign_content(WireFormat::PublicMessage, framed(ApplicationContent{}), context_,
                            alice_key_));
  PublicMessage application = *message;
  application.content.content = ApplicationContent{to_secret(as_bytes("x"))};
  const auto public_application = verify_public(application, context_, membership_key_, keys());
  ASSERT_FALSE(public_application.has_value());
  EXPECT_EQ(public_application.error(), Error::InvalidValue);

  // Non-member senders carry no membership tag and are not accepted here.
  PublicMessage external = *message;
  external.content.sender.value = NewMemberProposalSender{};
  external.membership_tag.clear();
  const auto from_outside = verify_public(external, context_, membership_key_, keys());
  ASSERT_FALSE(from_outside.has_value());
  EXPECT_EQ(from_outside.error(), Error::InvalidValue);
}

}  // namespace
}  // namespace tovir::mls
