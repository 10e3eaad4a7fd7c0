#pragma once
// The exclusive lock that keeps a second worker off a vault directory.

#include <string>
#include <string_view>

#include "common/core_error.hpp"
#include "platform/fs.hpp"

namespace tovir::vault {

/// Name of the lock file inside the vault directory. Its contents are never read or written.
inline constexpr std::string_view kLockFileName = "vault.lock";

/// The held lock: the open `vault.lock`. It has one owner (move-only); the lock lasts exactly as
/// long as this object holds the file open, and destroying or releasing it frees the directory.
class DirectoryLock {
 public:
  DirectoryLock() noexcept = default;
  explicit DirectoryLock(platform::File file) noexcept : file_(std::move(file)) {}

  bool held() const noexcept { return file_.is_open(); }
  /// Closes the lock file, which frees the directory for the next holder.
  void release() noexcept { file_.close(); }

 private:
  platform::File file_;
};

/// Makes sure `directory` exists (creating it and its missing parents, new ones owner-only) and
/// takes an exclusive, non-waiting lock on `vault.lock` inside it, creating that file empty when
/// missing and never changing an existing one.
///
/// Errors: `Operation` "vault directory" when the directory or a parent cannot be created;
/// `Operation` "vault lock file" when the lock file cannot be opened or created; `VaultInUse`
/// when the lock is refused for any reason (held through another open of the file in this or
/// another process, or any other lock failure); the file is closed before returning. Nothing is
/// written on failure.
[[nodiscard]] Result<DirectoryLock> lock_directory(const std::string& directory);

}  // namespace tovir::vault
