#pragma once
// Helpers shared by the vault tests.

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/core_error.hpp"

namespace tovir {
/// Shows errors in test failures as the protocol's error text.
inline void PrintTo(const CoreError& e, std::ostream* os) {
  *os << e.to_text();
}
}  // namespace tovir

namespace tovir::test {

/// The path named by UTF-8 `text`, and a path's UTF-8 form: on Windows std::filesystem's plain
/// strings are in the ANSI code page, and the worker's paths are UTF-8.
inline std::filesystem::path fs_path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

/// A fresh private directory for one test, removed with everything in it afterwards.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    for (int attempt = 0; path_.empty(); ++attempt) {
      const auto dir = std::filesystem::temp_directory_path() /
                       ("tovir-vault-" + std::to_string(rd()) + std::to_string(rd()));
      if (std::filesystem::create_directory(dir)) path_ = dir;  // false: the name is taken
      if (attempt == 100) throw std::runtime_error("no fresh temporary directory");
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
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

}  // namespace tovir::test
