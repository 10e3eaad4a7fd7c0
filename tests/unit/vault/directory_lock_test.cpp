#include "vault/directory_lock.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "unit/vault/test_support.hpp"
#ifdef _WIN32
#include "unit/windows_support.hpp"
#endif

namespace tovir::vault {
namespace {

using testing::TempDir;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DirectoryLock, CreatesMissingDirectoriesOwnerOnlyAndAnEmptyLockFile) {
  TempDir tmp;
  const std::string dir = tmp / "a/b/vault";
  auto lock = lock_directory(dir);
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(lock->held());
  for (const std::string& created : {tmp / "a", tmp / "a/b", dir}) {
#ifdef _WIN32
    EXPECT_TRUE(std::filesystem::is_directory(created)) << created;
    EXPECT_EQ(testing::owner_only_violation(created), "") << created;
#else
    struct stat st {};
    ASSERT_EQ(::stat(created.c_str(), &st), 0) << created;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u) << created << " is open to group or others";
#endif
  }
  EXPECT_EQ(std::filesystem::file_size(dir + "/vault.lock"), 0u);
}

TEST(DirectoryLock, SecondLockInTheSameProcessIsRefusedUntilTheFirstIsReleased) {
  TempDir tmp;
  const std::string dir = tmp / "vault";
  auto first = lock_directory(dir);
  ASSERT_TRUE(first.has_value());

  // A lock that waited would never return while the first is held: the attempt runs aside, and
  // however slow the machine, it must come back on its own (the bound only ends a hung test).
  auto attempt = std::async(std::launch::async, [&dir] { return lock_directory(dir); });
  if (attempt.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    first->release();
    attempt.wait();
    FAIL() << "the second lock waited for the first";
  }
  auto second = attempt.get();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), error(ErrorKind::VaultInUse));

  // Moving the token keeps the lock; only closing the file frees it.
  DirectoryLock moved = std::move(*first);
  EXPECT_FALSE(lock_directory(dir).has_value());
  moved.release();
  EXPECT_TRUE(lock_directory(dir).has_value());
}

#ifdef _WIN32
// Child: takes the lock on TOVIR_TEST_LOCK_DIR, reports whether it holds it, keeps it until its
// standard input closes, then ends without releasing it.
TEST(DirectoryLock, DISABLED_HoldUntilInputCloses) {
  auto lock = lock_directory(std::getenv("TOVIR_TEST_LOCK_DIR"));
  std::printf("LOCK:%s\n", lock.has_value() ? "held" : "refused");
  std::fflush(stdout);
  testing::wait_for_input_to_close();
  std::_Exit(0);
}

TEST(DirectoryLock, ConflictsAcrossProcessesAndIsFreedWhenTheHolderEndsOrIsKilled) {
  for (const bool killed : {false, true}) {
    TempDir tmp;
    const std::string dir = tmp / "vault";
    ASSERT_EQ(::_putenv(("TOVIR_TEST_LOCK_DIR=" + dir).c_str()), 0);
    testing::SelfChild child(L"DirectoryLock.DISABLED_HoldUntilInputCloses");
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.line_after("LOCK:"), "held");

    auto refused = lock_directory(dir);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), error(ErrorKind::VaultInUse));

    if (killed) {
      child.terminate();
      EXPECT_EQ(child.wait_exit(), 99);
    } else {
      child.close_input();
      EXPECT_EQ(child.wait_exit(), 0);
    }
    EXPECT_TRUE(lock_directory(dir).has_value()) << (killed ? "killed" : "ended");
  }
}
#else
TEST(DirectoryLock, ConflictsAcrossProcessesAndIsFreedWhenTheHolderExits) {
  TempDir tmp;
  const std::string dir = tmp / "vault";
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Child: hold the lock until the parent says so, then exit without releasing explicitly.
    auto lock = lock_directory(dir);
    const char state = lock.has_value() ? 'L' : 'F';
    (void)!::write(ready[1], &state, 1);
    char c;
    (void)!::read(go[0], &c, 1);
    ::_exit(0);
  }
  char state = 0;
  ASSERT_EQ(::read(ready[0], &state, 1), 1);
  ASSERT_EQ(state, 'L');

  auto refused = lock_directory(dir);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), error(ErrorKind::VaultInUse));

  ASSERT_EQ(::write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(lock_directory(dir).has_value());
  for (int fd : {ready[0], ready[1], go[0], go[1]})
    ::close(fd);
}
#endif

TEST(DirectoryLock, KeepsTheContentsOfAnExistingLockFile) {
  TempDir tmp;
  const std::string lock_path = tmp / "vault.lock";
  std::ofstream(lock_path, std::ios::binary) << "left by someone else";
  auto lock = lock_directory(tmp.path().string());
  ASSERT_TRUE(lock.has_value());
#ifndef _WIN32
  // (On Windows the lock covers the file's bytes: they cannot be read through another handle
  // while it is held.)
  EXPECT_EQ(read_text(lock_path), "left by someone else");
#endif
  lock->release();
  EXPECT_EQ(read_text(lock_path), "left by someone else");
}

TEST(DirectoryLock, ReportsWhichStepFailed) {
  TempDir tmp;
  std::ofstream(tmp / "plain-file") << "x";
  std::filesystem::create_directory(tmp / "lock-is-dir");
  std::filesystem::create_directory(tmp / "lock-is-dir/vault.lock");

  struct Case {
    std::string directory;
    CoreError expected;
  };
  const Case cases[] = {
      {tmp / "plain-file/vault", CoreError::operation("vault directory")},
      {tmp / "plain-file", CoreError::operation("vault directory")},
      {tmp / "lock-is-dir", CoreError::operation("vault lock file")},
  };
  for (const Case& c : cases) {
    auto lock = lock_directory(c.directory);
    ASSERT_FALSE(lock.has_value()) << c.directory;
    EXPECT_EQ(lock.error(), c.expected) << c.directory << ": " << lock.error().to_text();
  }
}

}  // namespace
}  // namespace tovir::vault
