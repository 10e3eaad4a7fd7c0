// Vault files written by earlier versions of the worker must keep opening, and writing back what
// was read must give the same bytes. The files under tests/data/vault/golden were written by the
// worker itself (see tests/data/README.md); they are never regenerated.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "unlocked/client.hpp"
#include "unlocked/snapshot_json.hpp"
#include "unlocked/transaction.hpp"
#include "platform/clock.hpp"
#include "support/data_dir.hpp"
#include "unit/two_clients.hpp"
#include "vault/sealing.hpp"
#include "vault/vault_file.hpp"

namespace tovir {
namespace {

constexpr std::string_view kGoldenPassphrase = "golden vault passphrase";

std::string golden_file(const std::string& name) {
  std::ifstream in(tovir::testing::test_data_dir() + "/vault/golden/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

struct GoldenCase {
  const char* sealed;   // the vault file
  const char* json;     // its plaintext
  const char* written;  // what writing it back gives
  const char* handle;
  std::size_t conversations;
  // Key packages whose private keys the vault still held although they were no longer on offer
  // (replaced, or used by a pairing this side invited); the first checkpoint drops them.
  std::size_t stale_key_packages;
};

const GoldenCase kGolden[] = {
    {"schema3.tovir", "schema3.json", "schema3.json", "alice", 3, 2},
    {"schema2.tovir", "schema2.json", "schema2-rewritten.json", "Bob_01", 0, 1},
};

// The vaults were written on 2026-12-15; their key packages are on offer for 84 days from then.
constexpr std::uint64_t kGoldenTime = 1797329280;

class GoldenTime : public platform::ClockSource {
 public:
  GoldenTime() { platform::set_clock_source(this); }
  ~GoldenTime() override { platform::set_clock_source(nullptr); }
  std::int64_t monotonic_ms() noexcept override { return 0; }
  std::uint64_t unix_seconds() noexcept override { return kGoldenTime; }
};

bool is_key_package_record(const mls::StorageEntry& e) {
  static constexpr std::string_view kLabel = "mls key package";
  return e.key.size() > kLabel.size() && as_text(BytesView(e.key).subspan(1, kLabel.size())) == kLabel;
}

TEST(GoldenVault, ReadingThenWritingGivesTheSameBytes) {
  for (const GoldenCase& g : kGolden) {
    auto snapshot = read_snapshot(golden_file(g.json));
    ASSERT_TRUE(snapshot) << g.json;
    snapshot->schema = kSnapshotSchema;
    auto json = write_snapshot(*snapshot);
    ASSERT_TRUE(json) << g.json;
    EXPECT_EQ(std::string(*json), golden_file(g.written)) << g.json;
  }
}

TEST(GoldenVault, OpensAndIsWrittenBackAsTheCurrentSchema) {
  const GoldenTime at_writing;
  for (const GoldenCase& g : kGolden) {
    testing::TempDir dir;
    std::filesystem::copy_file(
        std::filesystem::path(tovir::testing::test_data_dir()) / "vault" / "golden" / g.sealed,
        dir.path() / vault::kVaultFileName);
    auto client = open_vault(dir.str(), kGoldenPassphrase);
    ASSERT_TRUE(client) << g.sealed << ": " << client.error().to_text();
    EXPECT_EQ((*client)->snapshot().handle, g.handle);
    EXPECT_EQ((*client)->snapshot().conversations.size(), g.conversations);
    {
      auto tx = Transaction::begin(**client);
      ASSERT_TRUE(tx);
      ASSERT_TRUE(tx->commit());
    }
    client->reset();

    auto image = vault::read_vault_file((dir.path() / vault::kVaultFileName).string());
    ASSERT_TRUE(image);
    auto unsealed = vault::unseal_vault(*image, kGoldenPassphrase);
    ASSERT_TRUE(unsealed);
    auto written = read_snapshot(as_text(unsealed->plaintext));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->schema, kSnapshotSchema);

    // The same bytes but for the stale key package records.
    auto expected = read_snapshot(golden_file(g.written));
    ASSERT_TRUE(expected);
    const std::size_t before = expected->storage.size();
    std::erase_if(expected->storage, [&](const mls::StorageEntry& e) {
      return is_key_package_record(e) &&
             std::find(written->storage.begin(), written->storage.end(), e) ==
                 written->storage.end();
    });
    EXPECT_EQ(before - expected->storage.size(), g.stale_key_packages) << g.sealed;
    EXPECT_EQ(std::string(as_text(unsealed->plaintext)), std::string(*write_snapshot(*expected)))
        << g.sealed;
  }
}

}  // namespace
}  // namespace tovir
