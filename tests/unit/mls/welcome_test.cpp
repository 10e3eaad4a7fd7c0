// Joining from published Welcome messages. (The message envelope against the published message
// vectors is checked in messages_test.cpp.)

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "mls/codec.hpp"
#include "mls/group_ops.hpp"
#include "mls/group_state.hpp"
#include "mls/key_package.hpp"
#include "mls/key_schedule.hpp"
#include "mls/mls.hpp"
#include "mls/transcript.hpp"
#include "mls/welcome.hpp"
#include "unit/mls/vectors.hpp"

namespace tovir::mls {
namespace {

using testing::hex;
using testing::hex_of;

template <class T>
T message_of(const Bytes& bytes) {
  auto message = decode_message(bytes);
  EXPECT_TRUE(message.has_value()) << error_name(message.error());
  if (!message) return T{};
  const T* inner = std::get_if<T>(&message->message);
  EXPECT_NE(inner, nullptr);
  return inner != nullptr ? *inner : T{};
}

// welcome.json carries no tree (and no leaf private key), so it checks the cryptographic steps of
// joining: finding our entry, the group secrets, the GroupInfo, its signature and the
// confirmation tag.
TEST(WelcomeVectors, WelcomeOpensAndVerifies) {
  testing::for_each_entry("mls/welcome.json", [&](const nlohmann::json& e) {
    const KeyPackage key_package = message_of<KeyPackage>(hex(e["key_package"]));
    const Welcome welcome = message_of<Welcome>(hex(e["welcome"]));
    const auto init_key = HpkeKeyPair::from_private_key(hex(e["init_priv"]));
    ASSERT_TRUE(init_key.has_value());
    ASSERT_EQ(init_key->public_key, key_package.init_key);

    const auto ref = key_package_ref(key_package);
    ASSERT_TRUE(ref.has_value());
    const EncryptedGroupSecrets* entry = nullptr;
    for (const auto& s : welcome.secrets) {
      if (s.new_member == *ref) entry = &s;
    }
    ASSERT_NE(entry, nullptr) << "no entry for our key package";

    const auto secrets = decrypt_group_secrets(welcome, *entry, *init_key);
    ASSERT_TRUE(secrets.has_value()) << error_name(secrets.error());
    ASSERT_TRUE(secrets->psks.empty());
    const SecretBytes psk_secret = zero_secret();
    const auto welcome_secret = derive_welcome_secret(secrets->joiner_secret, psk_secret);
    ASSERT_TRUE(welcome_secret.has_value());
    const auto info = decrypt_group_info(welcome, *welcome_secret);
    ASSERT_TRUE(info.has_value()) << error_name(info.error());
    EXPECT_TRUE(verify_group_info_signature(*info, hex(e["signer_pub"])));

    const auto epoch =
        derive_epoch_secrets_from_joiner(secrets->joiner_secret, psk_secret, info->group_context);
    ASSERT_TRUE(epoch.has_value());
    EXPECT_EQ(hex_of(epoch->welcome_secret), hex_of(*welcome_secret));
    EXPECT_TRUE(verify_confirmation_tag(epoch->confirmation_key,
                                        info->group_context.confirmed_transcript_hash,
                                        info->confirmation_tag));

    // The same steps refuse a wrong init key, another signer and a damaged GroupInfo.
    EXPECT_FALSE(decrypt_group_secrets(welcome, *entry, HpkeKeyPair::generate()).has_value());
    EXPECT_FALSE(verify_group_info_signature(*info, SignatureKeyPair::generate().public_key()));
    Welcome damaged = welcome;
    damaged.encrypted_group_info.back() ^= 0x01;
    EXPECT_EQ(decrypt_group_info(damaged, *welcome_secret).error(), Error::AuthenticationFailed);
  });
}

// A passive client joins from each Welcome (the tree inside it or given beside it) and arrives
// at the published epoch authenticator. Welcomes that need an external PSK are refused: we hold
// none.
TEST(WelcomeVectors, PassiveClientJoins) {
  const std::string file = "mls/passive-client-welcome.json";
  // Inside the lifetimes of the vectors' leaves (March 2023 to March 2024).
  constexpr std::uint64_t kVectorTime = 1690000000;
  std::size_t joined = 0;
  std::size_t joined_with_path_secret = 0;
  testing::for_each_entry(file, [&](const nlohmann::json& e) {
    const KeyPackage key_package = message_of<KeyPackage>(hex(e["key_package"]));
    const Welcome welcome = message_of<Welcome>(hex(e["welcome"]));

    Provider provider;
    KeyPackagePrivateKeys keys{key_package, to_secret(hex(e["init_priv"])),
                               to_secret(hex(e["encryption_priv"]))};
    ASSERT_TRUE(store_key_package_private_keys(provider, keys).has_value());
    std::optional<RatchetTreeNodes> tree;
    if (!e["ratchet_tree"].is_null()) {
      auto nodes = tls::decode<RatchetTreeNodes>(hex(e["ratchet_tree"]));
      ASSERT_TRUE(nodes.has_value());
      tree = std::move(*nodes);
    }
    const RatchetTreeNodes* external = tree ? &*tree : nullptr;
    bool has_path_secret = false;
    {
      // Whether the committer sent a path secret (then our path keys come from it).
      const auto init_key = HpkeKeyPair::from_private_key(keys.init_private_key);
      const auto ref = key_package_ref(key_package);
      ASSERT_TRUE(init_key && ref);
      for (const auto& s : welcome.secrets) {
        if (s.new_member != *ref) continue;
        const auto secrets = decrypt_group_secrets(welcome, s, *init_key);
        ASSERT_TRUE(secrets.has_value());
        has_path_secret = secrets->path_secret.has_value();
      }
    }

    if (!e["external_psks"].empty()) {
      const auto refused = join_group(provider, welcome, external, kVectorTime);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), Error::InvalidValue);
      EXPECT_EQ(provider.storage().read().size(), 1u) << "a refused Welcome changed the storage";
      return;
    }
    if (external == nullptr) {
      // The public entry point takes the tree from the Welcome.
      const auto group = Group::join(provider, welcome, kVectorTime);
      ASSERT_TRUE(group.has_value()) << error_name(group.error());
    } else {
      // Without the tree beside it, the Welcome cannot be used.
      EXPECT_EQ(Group::join(provider, welcome, kVectorTime).error(), Error::InvalidValue);
      const auto group = join_group(provider, welcome, external, kVectorTime);
      ASSERT_TRUE(group.has_value()) << error_name(group.error());
    }
    ++joined;

    // The stored group is the joined one; the key package's private keys are gone.
    const auto ref = key_package_ref(key_package);
    ASSERT_TRUE(ref.has_value());
    EXPECT_FALSE(provider.storage().read().contains(key_package_storage_key(*ref)));
    const auto group_id = [&] {
      for (const auto& entry : provider.storage().read().entries()) {
        tls::Reader r(entry.key);
        BytesView label;
        BytesView id;
        if (r.opaque(label) && r.opaque(id) && equal(label, as_bytes(kGroupLabel))) {
          return to_bytes(id);
        }
      }
      return Bytes{};
    }();
    const auto stored = read_group(provider, group_id);
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    const GroupData& data = **stored;
    EXPECT_EQ(hex_of(data.epoch.epoch_authenticator), e["initial_epoch_authenticator"]);
    const LeafNode* own = data.epoch.tree.leaf(data.epoch.own_leaf());
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(*own, key_package.leaf_node);
    const auto signer = SignatureKeyPair::from_seed(hex(e["signature_priv"]));
    ASSERT_TRUE(signer.has_value());
    EXPECT_EQ(hex_of(own->signature_key), hex_of(signer->public_key()));
    if (has_path_secret) {
      // The keys of the nodes above us came from the path secret and match the tree.
      ++joined_with_path_secret;
      EXPECT_GT(data.epoch.keys.size(), 1u);
      EXPECT_TRUE(data.epoch.keys.matches(data.epoch.tree));
    }

    // The same Welcome cannot be used twice: its key package is consumed.
    EXPECT_EQ(join_group(provider, welcome, external, kVectorTime).error(), Error::InvalidValue);
  });
  EXPECT_EQ(joined, 4u);
  EXPECT_GT(joined_with_path_secret, 0u) << "the path secret of a Welcome is never exercised";
}

}  // namespace
}  // namespace tovir::mls
