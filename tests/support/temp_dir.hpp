#pragma once
// A fresh private directory for one test, and the conversions between the worker's UTF-8 paths
// and std::filesystem's. Used by the unit tests of both platforms and by the tests that start the
// real worker.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace tovir::testing {

/// The path named by UTF-8 `text`, and a path's UTF-8 form: on Windows std::filesystem's plain
/// strings are in the ANSI code page, and the worker's paths are UTF-8.
inline std::filesystem::path fs_path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

/// A directory made afresh under the system's temporary directory and removed with everything in
/// it on destruction. With `in_memory`, it is on a memory file system when the machine has one
/// (/dev/shm), where syncing costs nothing: for long runs of behaviour that does not depend on
/// the disk.
class TempDir {
 public:
  explicit TempDir(bool in_memory = false) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    std::error_code ec;
    const std::filesystem::path base = in_memory && std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    for (int attempt = 0; path_.empty(); ++attempt) {
      if (attempt == 100) throw std::runtime_error("no fresh temporary directory");
      const auto dir = base / ("tovir-test-" + std::to_string(rd()) + "-" +
                               std::to_string(counter++) + "-" + std::to_string(rd()));
      if (std::filesystem::create_directory(dir)) path_ = dir;  // false: the name is taken
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// The directory as the worker takes it (UTF-8).
  std::string str() const { return utf8(path_); }
  /// An entry of the directory, as the worker takes it.
  std::string operator/(const std::string& name) const { return utf8(path_ / fs_path(name)); }

  /// Names of the entries directly inside the directory, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      names.push_back(utf8(e.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace tovir::testing
