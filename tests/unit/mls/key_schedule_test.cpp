/*
 * Checks the key schedule against published vectors, then checks a few helpers on a fixed secret.
 * For each vector entry, one init secret is threaded through the epochs in order: a group context
 * is built and its encoding compared, the epoch secrets are derived from it, and the joiner,
 * external key and exporter paths branch off those results. The derived init secret then feeds the
 * next epoch, so the epochs cannot be reordered or run alone.
 */
#include "mls/key_schedule.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mls/codec.hpp"
#include "unit/mls/vectors.hpp"

namespace tovir::mls {
namespace {

using testing::hex;
using testing::hex_of;
using testing::text;

TEST(KeyScheduleVectors, KeySchedule) {
  // A failed ASSERT returns from this lambda only, which skips the remaining epochs of the entry.
  testing::for_each_entry("mls/key-schedule.json", [&](const nlohmann::json& e) {
    SecretBytes init_secret = to_secret(hex(e["initial_init_secret"]));
    const auto& epochs = e["epochs"];
    ASSERT_FALSE(epochs.empty());
    for (std::size_t n = 0; n < epochs.size(); ++n) {
      SCOPED_TRACE("epoch " + std::to_string(n));
      const auto& ep = epochs[n];
      GroupContext context;
      context.group_id = hex(e["group_id"]);
      // The epoch number is the position in the array, so the first element is epoch 0 and the
      // second is epoch 1.
      context.epoch = n;
      context.tree_hash = hex(ep["tree_hash"]);
      context.confirmed_transcript_hash = hex(ep["confirmed_transcript_hash"]);
      const auto encoded = tls::encode(context);
      ASSERT_TRUE(encoded.has_value());
      // The context is an input to the derivation below, so a mismatch here points to the encoding
      // before any secret is compared.
      EXPECT_EQ(hex_of(*encoded), text(ep["group_context"]));
      const auto decoded = tls::decode<GroupContext>(hex(ep["group_context"]));
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(*decoded, context);

      const auto secrets = derive_epoch_secrets(init_secret, hex(ep["commit_secret"]),
                                                hex(ep["psk_secret"]), context);
      ASSERT_TRUE(secrets.has_value());
      // Each name serves as both the JSON key and the failure message. The pointers refer into
      // `secrets`, which must outlive the loop over them.
      const std::pair<const SecretBytes*, const char*> outputs[] = {
          {&secrets->joiner_secret, "joiner_secret"},
          {&secrets->welcome_secret, "welcome_secret"},
          {&secrets->init_secret, "init_secret"},
          {&secrets->sender_data_secret, "sender_data_secret"},
          {&secrets->encryption_secret, "encryption_secret"},
          {&secrets->exporter_secret, "exporter_secret"},
          {&secrets->epoch_authenticator, "epoch_authenticator"},
          {&secrets->external_secret, "external_secret"},
          {&secrets->confirmation_key, "confirmation_key"},
          {&secrets->membership_key, "membership_key"},
          {&secrets->resumption_psk, "resumption_psk"},
      };
      for (const auto& [value, name] : outputs)
        EXPECT_EQ(hex_of(*value), text(ep[name])) << name;

      // A joiner starting from the joiner secret reaches the same epoch.
      const auto joined = derive_epoch_secrets_from_joiner(hex(ep["joiner_secret"]),
                                                           hex(ep["psk_secret"]), context);
      ASSERT_TRUE(joined.has_value());
      EXPECT_EQ(joined->epoch_authenticator, secrets->epoch_authenticator);
      EXPECT_EQ(joined->init_secret, secrets->init_secret);

      // Only the public half is compared with the vector.
      const auto external = derive_external_key_pair(secrets->external_secret);
      ASSERT_TRUE(external.has_value());
      EXPECT_EQ(hex_of(external->public_key), text(ep["external_pub"]));

      const auto& x = ep["exporter"];
      // The exporter label is used as the text it is written as (not decoded from hex).
      const std::string label = text(x["label"]);
      const auto exported = mls_exporter(secrets->exporter_secret, label, hex(x["context"]),
                                         x["length"].get<std::size_t>());
      ASSERT_TRUE(exported.has_value());
      EXPECT_EQ(hex_of(*exported), text(x["secret"]));

      // Epoch 0 starts from `initial_init_secret`, epoch 1 from the init secret epoch 0 derived,
      // and so on.
      init_secret = secrets->init_secret;
    }
  });
}

TEST(KeySchedule, WelcomeKeyAndExporterLimits) {
  const SecretBytes welcome_secret(kHashLength, 3);
  const auto key = derive_welcome_key(welcome_secret);
  ASSERT_TRUE(key.has_value());
  // Key and nonce come from the same secret with an empty context, separated by label and length.
  EXPECT_EQ(key->key, expand_with_label(welcome_secret, "key", {}, kAeadKeyLength).value());
  EXPECT_EQ(key->nonce, expand_with_label(welcome_secret, "nonce", {}, kAeadNonceLength).value());
  // One byte over the limit must give an error, not a shortened output.
  EXPECT_EQ(mls_exporter(welcome_secret, "label", {}, kMaxExpandLength + 1).error(),
            Error::TooLarge);
  EXPECT_EQ(zero_secret(), SecretBytes(kHashLength, 0));
}

}  // namespace
}  // namespace tovir::mls
