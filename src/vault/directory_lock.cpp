#include "vault/directory_lock.hpp"

namespace tovir::vault {

Result<DirectoryLock> lock_directory(const std::string& directory) {
  if (!platform::create_directories(directory)) return fail_operation("vault directory");
  auto file = platform::open_or_create(platform::join_path(directory, kLockFileName));
  if (!file) return fail_operation("vault lock file");
  // The reason for a refused lock is not inspected: whoever holds it, the vault is not ours.
  if (!platform::try_lock_exclusive(*file)) {
    file->close();
    return fail(ErrorKind::VaultInUse);
  }
  return DirectoryLock(std::move(*file));
}

}  // namespace tovir::vault
