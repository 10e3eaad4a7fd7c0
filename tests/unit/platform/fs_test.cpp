#include "platform/fs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "unit/fs_faults.hpp"

namespace tovir::platform {
namespace {

class Fs : public ::testing::Test {
 protected:
  Fs() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovir-fs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
  }
  ~Fs() override {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string path(const std::string& name) const { return root + "/" + name; }

  std::string root;
};

TEST_F(Fs, CreateDirectoriesAcceptsExistingOnesAndRefusesFilesInTheWay) {
  ASSERT_TRUE(create_directories(path("a//b/c/")).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(path("a/b/c")));
  EXPECT_TRUE(create_directories(path("a/b")).has_value());

  std::ofstream(path("file")) << "x";
  for (const std::string& blocked : {path("file"), path("file/sub")}) {
    auto created = create_directories(blocked);
    ASSERT_FALSE(created.has_value()) << blocked;
    EXPECT_EQ(created.error(), FsError::NotDirectory) << blocked;
  }
  EXPECT_FALSE(create_directories("").has_value());
}

TEST_F(Fs, PathHelpers) {
  struct Case {
    std::string path;
    std::string parent;
  };
  const Case cases[] = {
      {"/v/vault.tovir", "/v"},   {"/vault.tovir", "/"}, {"vault.tovir", "."},
      {"a/b/vault.tovir", "a/b"}, {"a//b//", "a"},       {"/", "/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parent_directory(c.path), c.parent) << c.path;
  EXPECT_EQ(join_path("a", "b"), "a/b");
  EXPECT_EQ(join_path("a/", "b"), "a/b");
  EXPECT_EQ(join_path("/", "b"), "/b");

  EXPECT_EQ(absolute_path("/x/y").value(), "/x/y");
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(absolute_path("x/y").value(), cwd + "/x/y");
}

TEST_F(Fs, ExclusiveLockBelongsToTheOpenFile) {
  auto first = open_or_create(path("lock"));
  auto second = open_or_create(path("lock"));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(try_lock_exclusive(*first).has_value());
  EXPECT_FALSE(try_lock_exclusive(*second).has_value());
  first->close();
  EXPECT_TRUE(try_lock_exclusive(*second).has_value());
}

TEST_F(Fs, ReadStopsAtTheCapAndExclusiveCreateRefusesExistingNames) {
  auto created = create_exclusive(path("data"));
  ASSERT_TRUE(created.has_value());
  const std::string text(100'000, 'q');
  ASSERT_TRUE(write_all(*created, as_bytes(text)).has_value());
  ASSERT_TRUE(sync_file(*created).has_value());
  EXPECT_EQ(create_exclusive(path("data")).error(), FsError::Exists);

  for (std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{99'999}, std::size_t{100'000},
                          std::size_t{1'000'000}}) {
    auto file = open_read_only(path("data"));
    ASSERT_TRUE(file.has_value());
    auto bytes = read_up_to(*file, cap);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), std::min(cap, text.size())) << cap;
  }
}

TEST_F(Fs, HookedFaultsFailTheGivenNumberOfCallsWithoutTouchingFiles) {
  testing::FsFaults faults;
  faults.arm(FsOp::CreateExclusive, FsError::Permission, 2);
  EXPECT_EQ(create_exclusive(path("f")).error(), FsError::Permission);
  EXPECT_EQ(faults.remaining(FsOp::CreateExclusive), 1u);
  EXPECT_EQ(create_exclusive(path("f")).error(), FsError::Permission);
  EXPECT_FALSE(path_exists(path("f")));
  auto file = create_exclusive(path("f"));
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(path_exists(path("f")));
  EXPECT_EQ(create_exclusive(path("f")).error(), FsError::Exists);

  // An interrupted call is retried, not failed.
  faults.interrupt(FsOp::Write, 3);
  ASSERT_TRUE(write_all(*file, as_bytes("data")).has_value());
  EXPECT_EQ(faults.remaining(FsOp::Write), 0u);

  faults.arm(FsOp::Rename, FsError::Io);
  faults.clear();
  EXPECT_TRUE(rename_replace(path("f"), path("g")).has_value());
  EXPECT_FALSE(path_exists(path("f")));
  EXPECT_TRUE(path_exists(path("g")));
  EXPECT_TRUE(remove_file(path("g")).has_value());
  EXPECT_EQ(remove_file(path("g")).error(), FsError::NotFound);
}

TEST_F(Fs, ListsTheEntriesOfADirectory) {
  ASSERT_TRUE(create_directories(path("d/sub")).has_value());
  std::ofstream(path("d/one")) << "1";
  auto names = list_directory(path("d"));
  ASSERT_TRUE(names.has_value());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"one", "sub"}));
  EXPECT_EQ(list_directory(path("missing")).error(), FsError::NotFound);
}

}  // namespace
}  // namespace tovir::platform
