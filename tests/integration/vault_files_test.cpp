// What a local program can put in the vault directory in place of the vault's files: a symbolic
// link (to a file elsewhere, or to nothing, where opening for creation would make a file) or a
// FIFO (whose opening would wait for a writer, holding up the worker's one thread). The worker
// refuses each with the error of the step, at once, and goes on serving.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "integration/parties.hpp"
#include "integration/worker_harness.hpp"

namespace tovir::testing {
namespace {

using nlohmann::json;

TEST(VaultFiles, LinksAndFifosInPlaceOfTheVaultsFilesAreRefused) {
  if (worker_runs_under_wine()) GTEST_SKIP() << "Linux links and FIFOs";
  // A genuine vault elsewhere, for a link to point at.
  Party elsewhere("erin");
  elsewhere.call({{"op", "lock"}});
  const std::filesystem::path real_vault = elsewhere.dir.path() / "vault.tovir";
  TempDir outside;
  const std::filesystem::path nothing = outside.path() / "made-by-the-worker";

  const json open = {{"op", "open"}, {"passphrase", kTestPassphrase}};
  const json create = {{"op", "create"}, {"handle", "alice"}, {"passphrase", kTestPassphrase}};
  const struct {
    const char* name;
    const char* file;  // in the vault directory
    std::function<void(const std::filesystem::path&)> make;
    json command;
    std::string error;
  } cases[] = {
      {"vault file as a FIFO", "vault.tovir",
       [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, open,
       R"(Operation("vault open"))"},
      {"vault file as a link to a vault", "vault.tovir",
       [&](const std::filesystem::path& p) { std::filesystem::create_symlink(real_vault, p); },
       open, R"(Operation("vault open"))"},
      {"lock file as a link to nothing", "vault.lock",
       [&](const std::filesystem::path& p) { std::filesystem::create_symlink(nothing, p); },
       create, R"(Operation("vault lock file"))"},
      {"lock file as a link to a file", "vault.lock",
       [&](const std::filesystem::path& p) { std::filesystem::create_symlink(real_vault, p); },
       open, R"(Operation("vault lock file"))"},
      {"lock file as a FIFO", "vault.lock",
       [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, open,
       R"(Operation("vault lock file"))"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.make(dir.path() / c.file);
    Worker worker(dir.path());
    EXPECT_EQ(worker.call_error(c.command), c.error) << c.name;
    EXPECT_EQ(worker.call({{"op", "ping"}})["ready"], true) << c.name;
    EXPECT_EQ(worker.call_error({{"op", "status"}}), R"(Operation("vault locked"))") << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(nothing));
}

}  // namespace
}  // namespace tovir::testing
