#include "platform/fs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#ifndef _WIN32
#include <sys/stat.h>
#endif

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
      // Repeated separators at the root stay one root; a trailing one names no entry.
      {"//v/vault.tovir", "//v"}, {"//vault.tovir", "/"}, {"///", "/"},
      {"/a//b", "/a"},            {"a/", "."},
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
  ASSERT_TRUE(write_to_file(*created, as_bytes(text)).has_value());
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
  ASSERT_TRUE(write_to_file(*file, as_bytes("data")).has_value());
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

// The vault's files are never opened through a symbolic link, nor as anything but a regular
// file: a link could lead anywhere (and opening it for creation would create a file there), and
// a FIFO would hold the worker's one thread until someone wrote to it.
TEST_F(Fs, TheVaultsFilesOpenOnlyAsRegularFilesAndNeverThroughALink) {
  std::ofstream(path("plain")) << "x";
  ASSERT_TRUE(create_directories(path("dir")).has_value());
  const std::string missing = path("elsewhere/missing");
  ASSERT_TRUE(create_directories(path("elsewhere")).has_value());
  // Each entry the way a local program could put it in the vault directory. Links may need a
  // privilege on Windows: without it, those cases are skipped.
  const auto link = [&](const std::string& target, const std::string& name) {
    std::error_code ec;
    std::filesystem::create_symlink(target, name, ec);
    return !ec;
  };
  const struct {
    const char* name;
    std::function<bool(const std::string&)> make;
    std::optional<FsError> error;  // nothing: opens; otherwise fails (with this error, if given)
  } cases[] = {
      {"a regular file", [&](const std::string& p) { return !!(std::ofstream(p) << "x"); },
       std::nullopt},
      {"a link to a regular file", [&](const std::string& p) { return link(path("plain"), p); },
       FsError::NotRegularFile},
      {"a link to nothing", [&](const std::string& p) { return link(missing, p); },
       FsError::NotRegularFile},
      {"a link to a directory", [&](const std::string& p) { return link(path("dir"), p); },
       FsError::NotRegularFile},
#ifndef _WIN32
      {"a FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
       FsError::NotRegularFile},
#endif
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string entry = path("entry" + std::to_string(n++));
    if (!c.make(entry)) {
      std::printf("[ skipped  ] %s: cannot be made here\n", c.name);
      continue;
    }
    auto writable = open_or_create(entry);
    auto readable = open_read_only(entry);
    if (!c.error) {
      EXPECT_TRUE(writable.has_value()) << c.name;
      EXPECT_TRUE(readable.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(writable.has_value()) << c.name;
    ASSERT_FALSE(readable.has_value()) << c.name;
    EXPECT_EQ(writable.error(), *c.error) << c.name;
    EXPECT_EQ(readable.error(), *c.error) << c.name;
  }
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(missing, ec));  // nothing was created where a link led
  // A directory is no file either (how it is refused differs by system).
  EXPECT_FALSE(open_or_create(path("dir")).has_value());
  EXPECT_FALSE(open_read_only(path("dir")).has_value());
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
