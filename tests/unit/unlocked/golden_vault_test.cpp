// Vault files written by earlier versions of the worker must keep opening, and writing back what
// was read must give the same bytes. The files under tests/data/vault/golden were written by the
// worker itself (see tests/data/README.md); they are never regenerated.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "unlocked/client.hpp"
#include "unlocked/snapshot_reader.hpp"
#include "unlocked/snapshot_writer.hpp"
#include "unit/two_clients.hpp"
#include "vault/sealing.hpp"
#include "vault/vault_file.hpp"

namespace tovir {
namespace {

constexpr std::string_view kGoldenPassphrase = "golden vault passphrase";

std::string golden_file(const std::string& name) {
  std::ifstream in(std::string(TOVIR_TEST_DATA_DIR) + "/vault/golden/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

struct GoldenCase {
  const char* sealed;    // the vault file
  const char* json;      // its plaintext
  const char* written;   // what a checkpoint writes for it
  const char* handle;
  std::size_t conversations;
};

const GoldenCase kGolden[] = {
    {"schema3.tovir", "schema3.json", "schema3.json", "alice", 3},
    {"schema2.tovir", "schema2.json", "schema2-rewritten.json", "Bob_01", 0},
};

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
  for (const GoldenCase& g : kGolden) {
    testing::TempDir dir;
    std::filesystem::copy_file(
        std::filesystem::path(TOVIR_TEST_DATA_DIR) / "vault" / "golden" / g.sealed,
        dir.path() / vault::kVaultFileName);
    auto client = open_vault(dir.str(), kGoldenPassphrase);
    ASSERT_TRUE(client) << g.sealed << ": " << client.error().to_text();
    EXPECT_EQ((*client)->snapshot.handle, g.handle);
    EXPECT_EQ((*client)->snapshot.conversations.size(), g.conversations);
    ASSERT_TRUE(checkpoint(**client));
    client->reset();

    auto image = vault::read_vault_file((dir.path() / vault::kVaultFileName).string());
    ASSERT_TRUE(image);
    auto unsealed = vault::unseal_vault(*image, kGoldenPassphrase);
    ASSERT_TRUE(unsealed);
    EXPECT_EQ(std::string(as_text(unsealed->plaintext)), golden_file(g.written)) << g.sealed;
  }
}

}  // namespace
}  // namespace tovir
