#pragma once
// Reading the vault file, and replacing it as one step that survives a crash at any point.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/core_error.hpp"
#include "common/secure.hpp"
#include "vault/sealing.hpp"

namespace tovir::vault {

/// Name of the vault file inside the vault directory.
inline constexpr std::string_view kVaultFileName = "vault.tovir";
/// Read cap: one byte more than the largest valid file, so an oversized file is recognised
/// without reading all of it.
inline constexpr std::size_t kMaxFileRead = kMaxFileLength + 1;
/// Temporary files are named ".tmp" plus 6 random characters from A-Z, a-z and 0-9.
inline constexpr std::string_view kTempPrefix = ".tmp";
inline constexpr std::size_t kTempRandomLength = 6;
/// Names tried in all before giving up on creating a temporary file.
inline constexpr std::size_t kMaxTempAttempts = 65'536;

/// Removes what an interrupted write left behind in `directory`: every file whose name is ".tmp"
/// followed by exactly 6 letters or digits (the temporary names replace_vault_file uses), then
/// syncs the directory. Such a file holds a complete older vault, sealed and openable with the
/// passphrase, so keeping it would keep texts that were deleted since. Nothing else is touched,
/// and a file that cannot be removed is left: the caller goes on as if it were gone. Call it only
/// while holding the directory lock.
void remove_stale_temporary_files(const std::string& directory) noexcept;

/// Reads the vault file at `vault_path`, at most kMaxFileRead bytes. Errors: `Operation`
/// "vault open" when it cannot be opened (a missing file included); `Operation` "vault read" when
/// reading fails.
[[nodiscard]] Result<Bytes> read_vault_file(const std::string& vault_path);

/// Replaces the file at `vault_path` by `image`: creates an exclusive owner-only temporary file
/// in the same directory, writes and syncs it, renames it over `vault_path` and syncs the
/// directory so the rename is durable. Errors, each leaving the previous file untouched and no
/// temporary file behind:
///  - `Operation` "vault temporary file": the temporary file cannot be created (including after
///    kMaxTempAttempts names that all exist);
///  - `Operation` "vault write": writing or syncing the temporary file fails;
///  - `Operation` "vault atomic replacement": the rename fails. The same error is reported when
///    the directory cannot be synced after the rename; the new file is then already in place but
///    might not survive a crash, so the caller must treat the write as failed.
/// A relative `vault_path` is taken against the current working directory.
[[nodiscard]] Result<void> replace_vault_file(const std::string& vault_path, BytesView image);

}  // namespace tovir::vault
