#pragma once
// Vaults built in-process for the worker benchmarks: identities, pairings and histories of a
// chosen size, written with the worker's own code so that the worker can open them.

#include <sodium.h>

#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "unlocked/client.hpp"
#include "unlocked/fingerprint.hpp"
#include "unlocked/snapshot_json.hpp"
#include "unlocked/transaction.hpp"
#include "unlocked/unlock.hpp"
#include "pairing/invitation.hpp"
#include "pairing/key_packages.hpp"

namespace tovir::bench {

inline constexpr std::string_view kPassphrase = "correct horse battery staple";

inline std::filesystem::path fresh_dir(const std::string& name) {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() /
             ("tovir-bench-" + name + "-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}

/// Removes a benchmark's directory when it goes out of scope. Declared before the worker or
/// client that uses the directory, it outlives them: they shut down before it disappears, and
/// nothing is left behind when a benchmark throws.
struct RemovedAtEnd {
  std::filesystem::path dir;
  ~RemovedAtEnd() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

inline std::unique_ptr<Client> must(Result<std::unique_ptr<Client>> r) {
  if (!r) throw std::runtime_error("bench setup: " + r.error().to_text());
  return std::move(*r);
}

inline void must(const Result<void>& s) {
  if (!s) throw std::runtime_error("bench setup: " + s.error().to_text());
}

inline Transaction must(Result<Transaction> tx) {
  if (!tx) throw std::runtime_error("bench setup: " + tx.error().to_text());
  return std::move(*tx);
}

/// Writes `c` as it stands: the bare checkpoint that every state change ends with.
inline bool try_checkpoint(Client& c) {
  auto tx = Transaction::begin(c);
  return tx && tx->commit().has_value();
}
inline void checkpoint_now(Client& c) {
  if (!try_checkpoint(c)) throw std::runtime_error("bench setup: checkpoint failed");
}

/// `inviter` invites `invitee` (whose current conversation offers its key package).
inline void pair_clients(Client& inviter, Client& invitee) {
  const Bytes kp = *pairing::key_package(ReadOnly::begin(invitee).value());
  auto welcome = pairing::invite(inviter, kp, invitee.snapshot().handle,
                                 fingerprint(invitee.snapshot().own_public));
  if (!welcome) throw std::runtime_error("invite: " + welcome.error().to_text());
  must(pairing::join(invitee, *welcome, inviter.snapshot().handle,
                     fingerprint(inviter.snapshot().own_public)));
}

/// Adds parked, unpaired conversations with histories until the snapshot JSON is about `target`
/// bytes (never above the 4 MiB cap), then checkpoints.
inline void grow_to(Client& c, std::size_t target, std::size_t conversations = 31,
                    std::size_t entries = 500) {
  Transaction tx = must(Transaction::begin(c));
  const auto size = [&] { return write_snapshot(tx.whole_snapshot())->size(); };
  std::size_t text_length = 16;
  // Grow the text length until the estimate reaches the target.
  while (true) {
    auto& parked = tx.whole_snapshot().conversations;
    parked.clear();
    for (std::size_t i = 0; i < conversations; ++i) {
      Conversation conv;
      conv.peer = "peer" + std::to_string(i);
      conv.key_package = Bytes(300, 7);
      for (std::size_t j = 0; j < entries; ++j) {
        conv.history.push_back({std::string(64, 'a'), j % 2 == 0,
                                SecretString(text_length, 'x'), true, false});
      }
      parked.push_back(std::move(conv));
    }
    const std::size_t now = size();
    if (now >= target || now > 4'000'000) break;
    const std::size_t missing = target - now;
    text_length += std::max<std::size_t>(1, missing / (conversations * entries));
  }
  must(tx.commit());
}

/// A vault directory holding alice, paired with an in-process bob, optionally grown.
struct PairedVaults {
  std::filesystem::path alice_dir = fresh_dir("alice");
  std::filesystem::path bob_dir = fresh_dir("bob");
  std::unique_ptr<Client> alice;
  std::unique_ptr<Client> bob;

  PairedVaults() {
    alice = must(create_vault("alice", alice_dir.string(), kPassphrase));
    bob = must(create_vault("bob", bob_dir.string(), kPassphrase));
    pair_clients(*bob, *alice);
  }
  ~PairedVaults() {
    alice.reset();
    bob.reset();
    std::error_code ec;
    std::filesystem::remove_all(alice_dir, ec);
    std::filesystem::remove_all(bob_dir, ec);
  }
};

}  // namespace tovir::bench
