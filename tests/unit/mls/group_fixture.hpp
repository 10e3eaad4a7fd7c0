#pragma once
// Parties for group tests: a client with its own storage and signature key, and the two-member
// group of alice (creator) and bob (joined from alice's Welcome), driven through serialized
// messages as the worker drives them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/secure.hpp"
#include "mls/mls.hpp"

namespace tovir::mls::testing {

/// A fixed time (2024-01-01T00:00:00Z) for lifetimes.
inline constexpr std::uint64_t kGroupTime = 1704067200;

struct Party {
  explicit Party(std::string name) : identity(std::move(name)) {
    EXPECT_TRUE(store_signature_key_pair(provider, signer).has_value());
  }
  BytesView id() const { return as_bytes(identity); }

  std::string identity;
  Provider provider;
  SignatureKeyPair signer = SignatureKeyPair::generate();
};

/// Every pair in the party's storage.
inline std::vector<StorageEntry> dump(const Provider& provider) {
  return provider.storage().read().entries();
}

/// Replaces the storage's contents with `entries`, as the worker does when it rolls back.
inline void refill(Provider& provider, std::vector<StorageEntry> entries) {
  auto guard = provider.storage().write();
  EXPECT_TRUE(guard.fill(std::move(entries)));
  guard.clear_broken();
}

/// A new key package of `party`, serialized.
inline Bytes key_package_of(Party& party) {
  auto kp = create_key_package(party.provider, party.id(), party.signer, kGroupTime);
  EXPECT_TRUE(kp.has_value());
  return kp.value_or(Bytes{});
}

/// The key package inside serialized bytes, validated.
inline std::optional<ValidatedKeyPackage> validated(const Bytes& bytes) {
  auto message = decode_message(bytes);
  if (!message) return std::nullopt;
  const auto* kp = std::get_if<KeyPackage>(&message->message);
  if (kp == nullptr) return std::nullopt;
  auto valid = validate_key_package(*kp, kGroupTime);
  if (!valid) return std::nullopt;
  return std::move(*valid);
}

/// The Welcome inside serialized bytes.
inline Welcome welcome_of(const Bytes& bytes) {
  auto message = decode_message(bytes);
  EXPECT_TRUE(message.has_value());
  if (!message) return Welcome{};
  const auto* welcome = std::get_if<Welcome>(&message->message);
  EXPECT_NE(welcome, nullptr);
  return welcome != nullptr ? *welcome : Welcome{};
}

/// Decodes a frame and processes it as `group`'s member.
inline Expected<ProcessedMessage> receive(Party& party, Group& group, BytesView frame) {
  auto message = decode_message(frame);
  if (!message) return fail(message.error());
  const auto* pm = std::get_if<PrivateMessage>(&message->message);
  if (pm == nullptr) return fail(Error::InvalidValue);
  return group.process_message(party.provider, *pm);
}

/// Alice creates a group, adds bob's key package and merges; bob joins from the Welcome.
class TwoParties : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Group::create(alice.provider, alice.signer, alice.id(), kGroupTime);
    ASSERT_TRUE(created.has_value());
    alice_group.emplace(std::move(*created));
    bob_key_package = key_package_of(bob);
    const auto package = validated(bob_key_package);
    ASSERT_TRUE(package.has_value());
    auto welcome = alice_group->add_member(alice.provider, alice.signer, *package);
    ASSERT_TRUE(welcome.has_value()) << error_name(welcome.error());
    welcome_bytes = std::move(*welcome);
    ASSERT_TRUE(alice_group->merge_pending_commit(alice.provider).has_value());
    auto joined = Group::join(bob.provider, welcome_of(welcome_bytes), kGroupTime);
    ASSERT_TRUE(joined.has_value()) << error_name(joined.error());
    bob_group.emplace(std::move(*joined));
  }

  /// A frame from `from`; fails the test when it cannot be made.
  Bytes send(Party& from, Group& group, std::string_view text) {
    auto frame = group.create_application_message(from.provider, from.signer, as_bytes(text));
    EXPECT_TRUE(frame.has_value()) << error_name(frame.error());
    return frame.value_or(Bytes{});
  }

  /// Processes `frame` and checks it is `text` from the other party.
  void expect_text(Party& to, Group& group, BytesView frame, std::string_view text,
                   std::uint32_t sender_leaf) {
    auto processed = receive(to, group, frame);
    ASSERT_TRUE(processed.has_value()) << error_name(processed.error());
    EXPECT_EQ(processed->content_type, ContentType::Application);
    EXPECT_EQ(processed->sender_leaf, sender_leaf);
    EXPECT_EQ(as_text(processed->application_data), text);
  }

  Party alice{"alice"};
  Party bob{"bob"};
  std::optional<Group> alice_group;
  std::optional<Group> bob_group;
  Bytes bob_key_package;
  Bytes welcome_bytes;
};

}  // namespace tovir::mls::testing
