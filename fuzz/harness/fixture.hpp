#pragma once
// What the targets share: failing loudly on a broken property, the fixed clock, the fixture
// snapshots, and unlocked vaults built straight from a snapshot.
//
// The fixtures are snapshots of two identities, "alice" and "bob", made once by
// `fuzz_corpus fixture` and kept under tests/data/fuzz/fixture (see fuzz/README.md): alice and bob
// fresh (alice's first key package on offer), and alice and bob paired with some texts
// exchanged. Welcome and frame inputs are only meaningful for the very key packages and groups
// these snapshots hold, so they are files rather than remade with fresh randomness on every
// build. Every target runs at the fixed time the fixtures were made at, so their key packages
// never expire.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/secure.hpp"
#include "unlocked/client.hpp"

namespace tovir::fuzz {

/// The fixed wall-clock time (seconds since the Unix epoch) of the fixtures and of every target.
inline constexpr std::uint64_t kFixtureTime = 1'800'000'000;

/// The fixture snapshots by file name.
inline constexpr std::string_view kAliceFresh = "alice_fresh.json";
inline constexpr std::string_view kBobFresh = "bob_fresh.json";
inline constexpr std::string_view kAlicePaired = "alice_paired.json";
inline constexpr std::string_view kBobPaired = "bob_paired.json";

/// Reports a broken property and aborts, which libFuzzer records as a crash.
[[noreturn]] void broken(std::string_view what) noexcept;
inline void check(bool ok, std::string_view what) noexcept {
  if (!ok) [[unlikely]] broken(what);
}

/// Makes every clock reading kFixtureTime (the monotonic clock stands still too). Idempotent.
void use_fixed_clock() noexcept;

/// The directory of the fixture snapshots (tests/data/fuzz/fixture of the source tree, or
/// TOVIR_FUZZ_FIXTURES when set).
std::string fixture_directory();
/// The text of one fixture snapshot; aborts when it cannot be read.
SecretString fixture_snapshot(std::string_view name);

/// The fixed vault key that every fixture vault is sealed with.
SecretBytes fixture_vault_key();

/// A fresh, empty temporary directory, removed with everything in it by the destructor.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

/// An unlocked vault in its own scratch directory, written from a snapshot and opened with the
/// vault key fixture_vault_key() instead of a passphrase, so that a reset derives no key.
class FixtureVault {
 public:
  /// Builds the client from `snapshot`, which opening must accept; aborts otherwise.
  explicit FixtureVault(std::string_view snapshot);
  ~FixtureVault();

  Client& client() noexcept { return *client_; }
  /// Back to the snapshot this vault was built from (client and vault file alike).
  void reset();
  /// The bytes of the vault file as they are now.
  Bytes file() const;
  const std::string& directory() const noexcept { return dir_.path(); }

 private:
  ScratchDirectory dir_;
  SecretString snapshot_;
  std::unique_ptr<Client> client_;
};

/// Everything a refused operation must leave as it was: the whole snapshot, the MLS storage, the
/// vault file and the client's health.
struct Observed {
  Snapshot snapshot;
  std::vector<mls::StorageEntry> storage;
  Bytes file;
  bool poisoned = false;

  static Observed of(const FixtureVault& vault, const Client& client);
  bool operator==(const Observed&) const = default;
};

}  // namespace tovir::fuzz
