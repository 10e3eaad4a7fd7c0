#include "platform/fs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "unit/fs_faults.hpp"

namespace tovir::platform {
namespace {

// A path's UTF-8 form (path::string() gives the ANSI code page's on Windows).
std::string utf8(const std::filesystem::path& p) {
  const std::u8string text = p.u8string();
  return std::string(text.begin(), text.end());
}

class Fs : public ::testing::Test {
 protected:
  Fs() {
    std::random_device rd;
    for (int attempt = 0; root.empty(); ++attempt) {
      const auto dir = std::filesystem::temp_directory_path() /
                       ("tovir-fs-" + std::to_string(rd()) + std::to_string(rd()));
      if (std::filesystem::create_directory(dir)) root = utf8(dir);  // false: name taken
      if (attempt == 100) throw std::runtime_error("no fresh temporary directory");
    }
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
  struct Join {
    std::string directory;
    std::string name;
    std::string joined;
  };
#ifdef _WIN32
  // Either separator, drive letters, UNC shares, and the root of the current drive.
  const Case cases[] = {
      {"C:\\v\\vault.tovir", "C:\\v"},
      {"C:/v/vault.tovir", "C:/v"},
      {"C:\\vault.tovir", "C:\\"},
      {"C:\\", "C:\\"},
      {"vault.tovir", "."},
      {"a\\b\\vault.tovir", "a\\b"},
      {"a/b\\vault.tovir", "a/b"},
      {"a\\\\b\\\\", "a"},
      {"\\vault.tovir", "\\"},
      {"\\v\\vault.tovir", "\\v"},
      {"\\\\server\\share\\vault.tovir", "\\\\server\\share\\"},
      {"\\\\server\\share\\v\\vault.tovir", "\\\\server\\share\\v"},
  };
  const Join joins[] = {
      {"a", "b", "a\\b"}, {"a/", "b", "a/b"}, {"a\\", "b", "a\\b"}, {"C:\\", "b", "C:\\b"}};
  for (const std::string absolute : {"C:\\x\\y", "C:/x", "\\\\server\\share\\x"}) {
    EXPECT_EQ(absolute_path(absolute).value(), absolute);
  }
  // The root of the current drive: the drive is the current directory's.
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(absolute_path("\\x\\y").value(), cwd.substr(0, 2) + "\\x\\y");
#else
  const Case cases[] = {
      {"/v/vault.tovir", "/v"},   {"/vault.tovir", "/"}, {"vault.tovir", "."},
      {"a/b/vault.tovir", "a/b"}, {"a//b//", "a"},       {"/", "/"},
  };
  const Join joins[] = {{"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"/", "b", "/b"}};
  EXPECT_EQ(absolute_path("/x/y").value(), "/x/y");
  const std::string cwd = std::filesystem::current_path().string();
#endif
  for (const Case& c : cases)
    EXPECT_EQ(parent_directory(c.path), c.parent) << c.path;
  for (const Join& j : joins)
    EXPECT_EQ(join_path(j.directory, j.name), j.joined) << j.directory << " + " << j.name;
  // A relative path is joined to the current directory as it is.
  EXPECT_EQ(absolute_path("x/y").value(), join_path(cwd, "x/y"));
  EXPECT_EQ(absolute_path("../x").value(), join_path(cwd, "../x"));
  EXPECT_EQ(absolute_path("").error(), FsError::NotFound);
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
  // (Closed before it is removed: Windows keeps the name of an open file until it is closed.)
  file->close();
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
