// Wire structures against the published message vectors: every field of every entry decodes and
// re-encodes to the same bytes, through the codec and, for the MLSMessage fields, through the
// application-facing envelope (decode_message, encode_message) as well. The contents are random,
// so only the layout is checked; the envelope's strictness is checked on damaged copies.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "mls/codec.hpp"
#include "mls/messages.hpp"
#include "mls/mls.hpp"
#include "mls/tree_types.hpp"
#include "vectors.hpp"

namespace tovir::mls {
namespace {

using testing::hex;
using testing::hex_of;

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
  const auto vectors = testing::load_vectors(kFile);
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
      const Bytes encoded = hex(entry[field.name]);
      const auto message = round_trip<MlsMessage>(encoded, where);
      if (message) {
        EXPECT_EQ(message->wire_format(), field.wire_format) << where;
      }

      // The envelope the groups and the worker use reads and writes the same bytes.
      const auto envelope = decode_message(encoded);
      ASSERT_TRUE(envelope.has_value()) << where << ": " << error_name(envelope.error());
      EXPECT_EQ(envelope->wire_format(), field.wire_format) << where;
      const auto again = encode_message(*envelope);
      ASSERT_TRUE(again.has_value()) << where;
      EXPECT_EQ(hex_of(*again), hex_of(encoded)) << where;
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
  const auto vectors = testing::load_vectors(kFile);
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

// A damaged copy of a vector's private message: exactly one MLSMessage of protocol version MLS
// 1.0 with a known wire format is read, through the codec and the envelope alike.
TEST(Messages, EnvelopeIsStrict) {
  const auto vectors = testing::load_vectors(kFile);
  ASSERT_FALSE(vectors.empty());
  const Bytes message = hex(vectors[0]["private_message"]);
  ASSERT_TRUE(decode_message(message).has_value());

  // ProtocolVersion is the first uint16, the WireFormat the second.
  const auto with_byte = [&message](std::size_t at, std::uint8_t value) {
    Bytes changed = message;
    changed[at] = value;
    return changed;
  };
  Bytes trailing = message;
  trailing.push_back(0);
  const struct {
    const char* name;
    Bytes bytes;
    Error expected;
  } cases[] = {
      {"protocol version 0", with_byte(1, 0x00), Error::InvalidValue},
      {"protocol version 2", with_byte(1, 0x02), Error::InvalidValue},
      {"unknown wire format", with_byte(3, 0x7f), Error::InvalidValue},
      {"a byte after the message", trailing, Error::TrailingData},
      {"last byte missing", Bytes(message.begin(), message.end() - 1), Error::Truncated},
      {"empty", Bytes{}, Error::Truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = tls::decode<MlsMessage>(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.expected) << error_name(decoded.error());
    const auto envelope = decode_message(c.bytes);
    ASSERT_FALSE(envelope.has_value());
    EXPECT_EQ(envelope.error(), c.expected) << error_name(envelope.error());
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
