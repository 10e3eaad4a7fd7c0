// Wire structures against the published message vectors: every field of every entry decodes and
// re-encodes to the same bytes. The contents are random, so only the layout is checked.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "mls/codec.hpp"
#include "mls/messages.hpp"
#include "mls/tree_types.hpp"
#include "vectors.hpp"

namespace tovir::mls {
namespace {

using test::hex;
using test::hex_of;

constexpr const char* kFile = "mls/messages.json";
constexpr std::size_t kSuiteOneEntries = 100;

// Decodes `encoded` as a T and re-encodes it; the result must be the input. Returns the decoded
// value so that callers can look inside.
template <class T>
std::optional<T> round_trip(const Bytes& encoded, const std::string& where) {
  auto decoded = tls::decode<T>(encoded);
  if (!decoded) {
    ADD_FAILURE() << where << ": decode failed: " << error_name(decoded.error());
    return std::nullopt;
  }
  auto again = tls::encode(*decoded);
  if (!again) {
    ADD_FAILURE() << where << ": encode failed: " << error_name(again.error());
    return std::nullopt;
  }
  EXPECT_EQ(hex_of(*again), hex_of(encoded)) << where;
  const auto size = tls::encoded_size(*decoded);
  EXPECT_TRUE(size && *size == encoded.size()) << where << ": size count disagrees";
  return std::move(*decoded);
}

struct MessageField {
  const char* name;
  WireFormat wire_format;  // expected wire format of an MLSMessage field
};

struct PlainField {
  const char* name;
  void (*check)(const Bytes&, const std::string&);
};

template <class T>
void check_plain(const Bytes& encoded, const std::string& where) {
  (void)round_trip<T>(encoded, where);
}

TEST(Messages, EveryVectorFieldRoundTrips) {
  const auto vectors = test::load_vectors(kFile);
  ASSERT_EQ(vectors.size(), kSuiteOneEntries);

  const MessageField message_fields[] = {
      {"mls_welcome", WireFormat::Welcome},
      {"mls_group_info", WireFormat::GroupInfo},
      {"mls_key_package", WireFormat::KeyPackage},
      {"public_message_application", WireFormat::PublicMessage},
      {"public_message_proposal", WireFormat::PublicMessage},
      {"public_message_commit", WireFormat::PublicMessage},
      {"private_message", WireFormat::PrivateMessage},
  };
  const PlainField plain_fields[] = {
      {"ratchet_tree", &check_plain<RatchetTreeNodes>},
      {"group_secrets", &check_plain<GroupSecrets>},
      {"add_proposal", &check_plain<Add>},
      {"update_proposal", &check_plain<Update>},
      {"remove_proposal", &check_plain<Remove>},
      {"pre_shared_key_proposal", &check_plain<PreSharedKey>},
      {"re_init_proposal", &check_plain<ReInit>},
      {"external_init_proposal", &check_plain<ExternalInit>},
      {"group_context_extensions_proposal", &check_plain<GroupContextExtensions>},
      {"commit", &check_plain<Commit>},
  };

  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const auto& entry = vectors[i];
    const std::string prefix = std::string(kFile) + " entry " + std::to_string(i) + " ";
    for (const auto& field : message_fields) {
      const std::string where = prefix + field.name;
      ASSERT_TRUE(entry.contains(field.name)) << where;
      const auto message = round_trip<MlsMessage>(hex(entry[field.name]), where);
      if (!message) continue;
      EXPECT_EQ(message->wire_format(), field.wire_format) << where;
    }
    for (const auto& field : plain_fields) {
      const std::string where = prefix + field.name;
      ASSERT_TRUE(entry.contains(field.name)) << where;
      field.check(hex(entry[field.name]), where);
    }
  }
}

// The public messages carry a membership tag exactly when the sender is a member, and the
// commit's auth data carries a confirmation tag; check that the layouts were read that way rather
// than merely consumed.
TEST(Messages, PublicMessageLayoutFollowsSenderAndContentType) {
  const auto vectors = test::load_vectors(kFile);
  ASSERT_FALSE(vectors.empty());
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const std::string where = std::string(kFile) + " entry " + std::to_string(i);
    const auto message =
        tls::decode<MlsMessage>(hex(vectors[i]["public_message_commit"]));
    ASSERT_TRUE(message.has_value()) << where;
    const auto* pub = std::get_if<PublicMessage>(&message->message);
    ASSERT_NE(pub, nullptr) << where;
    EXPECT_EQ(pub->content.content_type(), ContentType::Commit) << where;
    EXPECT_FALSE(pub->auth.confirmation_tag.empty()) << where;
    EXPECT_EQ(pub->membership_tag.empty(), pub->content.sender.type() != SenderType::Member)
        << where;
  }
}

TEST(Messages, OnlyProtocolVersionOneIsRead) {
  const auto vectors = test::load_vectors(kFile);
  ASSERT_FALSE(vectors.empty());
  Bytes encoded = hex(vectors[0]["private_message"]);
  ASSERT_TRUE(tls::decode<MlsMessage>(encoded).has_value());
  for (const std::uint8_t version : {0x00, 0x02}) {
    encoded[1] = version;
    const auto decoded = tls::decode<MlsMessage>(encoded);
    ASSERT_FALSE(decoded.has_value()) << "version " << int{version};
    EXPECT_EQ(decoded.error(), Error::InvalidValue);
  }
}

// AuthenticatedContent and SenderData are not in the message vectors; check their layouts by hand.
TEST(Messages, AuthenticatedContentLayout) {
  AuthenticatedContent content;
  content.wire_format = WireFormat::PublicMessage;
  content.content.group_id = {0xaa};
  content.content.epoch = 2;
  content.content.sender.value = MemberSender{1};
  content.content.content = ProposalContent{Proposal{Remove{3}}};
  content.auth.signature = {0x51, 0x52};
  const auto encoded = tls::encode(content);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(hex_of(*encoded),
            "0001"                // wire_format
            "01aa"                // group_id
            "0000000000000002"    // epoch
            "0100000001"          // sender: member 1
            "00"                  // authenticated_data
            "02" "0003" "00000003"  // proposal: remove 3
            "025152");            // signature; no confirmation tag for a proposal
  const auto back = tls::decode<AuthenticatedContent>(*encoded);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->content.sender, content.content.sender);

  // A commit carries its confirmation tag after the signature.
  content.content.content = CommitContent{};
  content.auth.confirmation_tag = {0x77};
  const auto commit = tls::encode(content);
  ASSERT_TRUE(commit.has_value());
  EXPECT_EQ(hex_of(BytesView(*commit).last(8)), "0300" "00" "025152" "0177");

  const SenderData sender_data{7, 9, {1, 2, 3, 4}};
  const auto sd = tls::encode(sender_data);
  ASSERT_TRUE(sd.has_value());
  EXPECT_EQ(hex_of(*sd), "00000007" "00000009" "01020304");
}

}  // namespace
}  // namespace tovir::mls
