#pragma once
// Two unlocked vaults in one process, paired through invite and join, for tests that need to
// reach into a Client: craft payloads the worker never sends, fill lists to their limits, or
// make the file system fail.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "unlocked/client.hpp"
#include "unlocked/read_only.hpp"
#include "unlocked/transaction.hpp"
#include "unlocked/fingerprint.hpp"
#include "unlocked/unlock.hpp"
#include "pairing/invitation.hpp"
#include "support/temp_dir.hpp"
#include "pairing/key_packages.hpp"
#include "transport/frame.hpp"
#include "transport/payload.hpp"

namespace tovir::testing {

inline constexpr std::string_view kUnitPassphrase = "correct horse battery staple";

/// A view of `client` for the operations that only read it; the client must not be poisoned.
inline ReadOnly read_only(const Client& client) { return ReadOnly::begin(client).value(); }

class TwoClients : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = must(create_vault("alice", alice_dir_.str(), kUnitPassphrase));
    bob_ = must(create_vault("bob", bob_dir_.str(), kUnitPassphrase));
    const Bytes kp = *pairing::key_package(read_only(*alice_));
    auto welcome = pairing::invite(*bob_, kp, "alice", fingerprint(alice_->snapshot().own_public));
    ASSERT_TRUE(welcome) << welcome.error().to_text();
    auto joined =
        pairing::join(*alice_, *welcome, "bob", fingerprint(bob_->snapshot().own_public));
    ASSERT_TRUE(joined) << joined.error().to_text();
  }

  static std::unique_ptr<Client> must(Result<std::unique_ptr<Client>> r) {
    EXPECT_TRUE(r) << r.error().to_text();
    return r ? std::move(*r) : nullptr;
  }

  /// A frame from `from` carrying `payload` bytes as they are (the worker itself only ever sends
  /// well-formed payloads). The sender's new ratchet state is checkpointed.
  static Bytes raw_frame(Client& from, std::string_view payload) {
    auto tx = Transaction::begin(from);
    EXPECT_TRUE(tx);
    auto frame =
        tx->group()->create_application_message(tx->provider(), tx->signer(), as_bytes(payload));
    EXPECT_TRUE(frame);
    EXPECT_TRUE(tx->commit());
    return frame ? *frame : Bytes{};
  }

  /// Changes `client`'s snapshot directly, as an operation would, and writes it.
  template <class Change>
  static void change(Client& client, Change&& f) {
    auto tx = Transaction::begin(client);
    ASSERT_TRUE(tx);
    f(tx->whole_snapshot());
    auto written = tx->commit();
    ASSERT_TRUE(written) << written.error().to_text();
  }

  static std::string payload(const transport::Application& application) {
    SecretString out;
    transport::write_payload(application, out);
    return std::string(out);
  }

  TempDir alice_dir_;
  TempDir bob_dir_;
  std::unique_ptr<Client> alice_;
  std::unique_ptr<Client> bob_;
};

}  // namespace tovir::testing
