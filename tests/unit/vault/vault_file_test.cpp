#include "vault/vault_file.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <sstream>

#include "platform/fs.hpp"
#include "unit/fs_faults.hpp"
#include "unit/vault/test_support.hpp"
#ifdef _WIN32
#include "unit/windows_support.hpp"
#endif

namespace tovir::vault {
namespace {

using platform::FsError;
using platform::FsOp;
using testing::TempDir;

std::string read_text(const std::string& path) {
  std::ifstream in(testing::fs_path(path), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::string& path, std::string_view text) {
  std::ofstream(testing::fs_path(path), std::ios::binary) << text;
}

class VaultFile : public ::testing::Test {
 protected:
  testing::FsFaults faults;
  TempDir tmp;
  const std::string vault = tmp / "vault.tovir";
};

TEST_F(VaultFile, ReadReturnsTheBytesUpToTheCap) {
  write_text(vault, "sealed bytes");
  auto bytes = read_vault_file(vault);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(as_text(*bytes), "sealed bytes");

  // An oversized file is read only up to one byte past the largest valid size.
  write_text(vault, std::string(kMaxFileRead + 1000, 'z'));
  bytes = read_vault_file(vault);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), kMaxFileRead);
  EXPECT_EQ(kMaxFileRead, 4'194'373u);
}

TEST_F(VaultFile, ReadReportsOpenAndReadFailures) {
  auto missing = read_vault_file(vault);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), CoreError::operation("vault open"));

  // A directory is not opened as the vault file at all.
  std::filesystem::create_directory(vault);
  auto unreadable = read_vault_file(vault);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), CoreError::operation("vault open"));
}

TEST_F(VaultFile, ReplaceCreatesThenReplacesAnOwnerOnlyFile) {
  ASSERT_TRUE(replace_vault_file(vault, as_bytes("first")).has_value());
  EXPECT_EQ(read_text(vault), "first");
  ASSERT_TRUE(replace_vault_file(vault, as_bytes("second, longer")).has_value());
  EXPECT_EQ(read_text(vault), "second, longer");
  ASSERT_TRUE(replace_vault_file(vault, as_bytes("3")).has_value());
  EXPECT_EQ(read_text(vault), "3");

#ifdef _WIN32
  EXPECT_EQ(testing::owner_only_violation(vault), "");
#else
  struct stat st {};
  ASSERT_EQ(::stat(vault.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{"vault.tovir"});
}

TEST_F(VaultFile, ReplaceAcceptsARelativePath) {
  std::filesystem::create_directory(tmp / "dir");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  const auto written = replace_vault_file("dir/vault.tovir", as_bytes("relative"));
  std::filesystem::current_path(previous);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(read_text(tmp / "dir/vault.tovir"), "relative");
}

TEST_F(VaultFile, FailureAtAnyStepKeepsTheOldFileAndLeavesNoTemporaryFile) {
  struct Case {
    FsOp op;
    FsError error;
    CoreError expected;
  };
  const Case cases[] = {
      {FsOp::CreateExclusive, FsError::Permission, CoreError::operation("vault temporary file")},
      {FsOp::Write, FsError::NoSpace, CoreError::operation("vault write")},
      {FsOp::SyncFile, FsError::Io, CoreError::operation("vault write")},
      {FsOp::Rename, FsError::Io, CoreError::operation("vault atomic replacement")},
  };
  write_text(vault, "old contents");
  for (const Case& c : cases) {
    faults.arm(c.op, c.error);
    const auto replaced = replace_vault_file(vault, as_bytes("new contents"));
    ASSERT_FALSE(replaced.has_value()) << c.expected.to_text();
    EXPECT_EQ(replaced.error(), c.expected);
    EXPECT_EQ(faults.remaining(c.op), 0u) << c.expected.to_text();
    EXPECT_EQ(read_text(vault), "old contents") << c.expected.to_text();
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{"vault.tovir"}) << c.expected.to_text();
  }
  // With the faults used up, the same call goes through.
  ASSERT_TRUE(replace_vault_file(vault, as_bytes("new contents")).has_value());
  EXPECT_EQ(read_text(vault), "new contents");
}

TEST_F(VaultFile, FailedDirectorySyncIsReportedAfterTheRename) {
  write_text(vault, "old contents");
  faults.arm(FsOp::SyncDirectory, FsError::Io);
  const auto replaced = replace_vault_file(vault, as_bytes("new contents"));
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error(), CoreError::operation("vault atomic replacement"));
  // The rename already happened: the file is whole (the new one), never a mix, and no
  // temporary file is left.
  EXPECT_EQ(read_text(vault), "new contents");
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{"vault.tovir"});
}

TEST_F(VaultFile, TakenTemporaryNamesAreRetriedUpTo65536AttemptsInAll) {
  write_text(vault, "old contents");
  // 65,535 names taken: the last attempt succeeds.
  faults.arm(FsOp::CreateExclusive, FsError::Exists, kMaxTempAttempts - 1);
  ASSERT_TRUE(replace_vault_file(vault, as_bytes("new contents")).has_value());
  EXPECT_EQ(faults.remaining(FsOp::CreateExclusive), 0u);
  EXPECT_EQ(read_text(vault), "new contents");

  // All 65,536 taken: give up without trying a 65,537th name.
  faults.arm(FsOp::CreateExclusive, FsError::Exists, kMaxTempAttempts + 1);
  const auto replaced = replace_vault_file(vault, as_bytes("newer"));
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error(), CoreError::operation("vault temporary file"));
  EXPECT_EQ(faults.remaining(FsOp::CreateExclusive), 1u);
  EXPECT_EQ(read_text(vault), "new contents");
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{"vault.tovir"});
}

TEST_F(VaultFile, RealFailuresWithoutTheSeam) {
  // These fail for root too: a directory standing where the file must go, and a missing
  // directory.
  std::filesystem::create_directory(vault);
  write_text(vault + "/inside", "keep");
  const auto blocked = replace_vault_file(vault, as_bytes("new"));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), CoreError::operation("vault atomic replacement"));
  EXPECT_EQ(read_text(vault + "/inside"), "keep");
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{"vault.tovir"});

  const auto no_directory = replace_vault_file(tmp / "missing/vault.tovir", as_bytes("new"));
  ASSERT_FALSE(no_directory.has_value());
  EXPECT_EQ(no_directory.error(), CoreError::operation("vault temporary file"));
}

// What a killed write leaves behind is removed; names that merely look similar are not.
TEST_F(VaultFile, StaleTemporaryFilesAreRemovedAndNothingElse) {
  const std::vector<std::string> removed = {".tmpAb3xY9", ".tmp000000", ".tmpZZZZZZ"};
  std::vector<std::string> kept = {
      "vault.tovir", "vault.lock",  ".tmpAb3xY",   ".tmpAb3xY90",
      ".tmpAb3-Y9",  "x.tmpAb3xY9", ".tmpAb3xY9~", "tmpAb3xY9Q", ".tmp\xc3\xa9xY9Q",
  };
#ifndef _WIN32
  kept.push_back(".TMPAb3xY9");  // on Windows the same name as .tmpAb3xY9 (names ignore case)
#endif
  for (const auto& name : removed) write_text(tmp / name, "sealed older vault");
  for (const auto& name : kept) write_text(tmp / name, "keep");
  std::filesystem::create_directory(tmp / ".tmpDir123");  // not a file: cannot be unlinked
  remove_stale_temporary_files(tmp.path().string());
  std::vector<std::string> expected = kept;
  expected.push_back(".tmpDir123");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tmp.entries(), expected);
  for (const auto& name : kept) EXPECT_EQ(read_text(tmp / name), "keep") << name;
}

TEST_F(VaultFile, StaleTemporaryFilesThatCannotBeRemovedAreLeft) {
  write_text(tmp / ".tmpAb3xY9", "sealed older vault");
  faults.arm(FsOp::Remove, FsError::Permission);
  remove_stale_temporary_files(tmp.path().string());  // no error to report
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{".tmpAb3xY9"});
  faults.arm(FsOp::List, FsError::Io);
  remove_stale_temporary_files(tmp.path().string());
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{".tmpAb3xY9"});
  remove_stale_temporary_files(tmp.path().string());
  EXPECT_TRUE(tmp.entries().empty());
}

}  // namespace
}  // namespace tovir::vault
