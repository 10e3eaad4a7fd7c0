#pragma once
// Thin wrappers over the POSIX file-system calls the vault needs. Every function reports the
// operating system's error as a std::error_code (system category) and does nothing else: callers
// turn failures into their own error values.
//
// Paths are narrow strings passed to the operating system unchanged.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "common/secure.hpp"

namespace tovir::platform {

template <class T>
using FsResult = std::expected<T, std::error_code>;
using FsStatus = std::expected<void, std::error_code>;

/// An open file descriptor with exactly one owner. Closing (explicitly or on destruction) also
/// releases any lock taken through it. Move-only; never duplicated.
class File {
 public:
  File() noexcept = default;
  explicit File(int fd) noexcept : fd_(fd) {}
  ~File();
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const noexcept { return fd_ >= 0; }
  int native_handle() const noexcept { return fd_; }
  /// Closes the descriptor (if open). Errors from close(2) are ignored: the descriptor is gone
  /// either way, and every write that matters has been synced before.
  void close() noexcept;

 private:
  int fd_ = -1;
};

/// Creates `path` and every missing parent. Directories created here get mode 0700 (subject to
/// the umask) and their parent directory is synced so the new entry is durable. A component that
/// already exists as a directory (or a link to one) is accepted; one that exists as anything else
/// fails with ENOTDIR.
FsStatus create_directories(const std::string& path);

/// Opens `path` for reading and writing, creating it (mode 0600) when missing; never truncates.
/// The descriptor is close-on-exec.
FsResult<File> open_or_create(const std::string& path);

/// Takes an exclusive lock on the whole file without waiting. The lock belongs to the open file
/// description: another open of the same file conflicts with it, in this process or another, and
/// closing `file` (or the process ending) releases it. Fails with EWOULDBLOCK when held elsewhere.
FsStatus try_lock_exclusive(const File& file);

/// Opens an existing file read-only (close-on-exec).
FsResult<File> open_read_only(const std::string& path);

/// Reads from the current position to the end of the file, but never more than `cap` bytes.
/// Interrupted reads are retried.
FsResult<Bytes> read_up_to(const File& file, std::size_t cap);

/// Creates a new file exclusively (fails with EEXIST when the name exists), mode 0600, opened for
/// reading and writing, close-on-exec.
FsResult<File> create_exclusive(const std::string& path);

/// Writes all of `data`, retrying short and interrupted writes.
FsStatus write_all(const File& file, BytesView data);

/// Flushes the file's data and metadata to stable storage (fsync).
FsStatus sync_file(const File& file);

/// Opens a directory so that it can be synced (read-only, close-on-exec).
FsResult<File> open_directory(const std::string& path);

/// Flushes a directory's entries to stable storage, so a rename or creation inside it survives a
/// crash.
FsStatus sync_directory(const File& directory);

/// Renames `from` to `to`, replacing an existing `to` in one step (rename(2)).
FsStatus rename_replace(const std::string& from, const std::string& to);

/// Removes a file's directory entry.
FsStatus remove_file(const std::string& path);

/// True when something exists at `path` (without following a final symbolic link).
bool path_exists(const std::string& path) noexcept;

/// `path` unchanged when absolute, otherwise joined to the current working directory.
FsResult<std::string> absolute_path(const std::string& path);

/// `directory` joined with `name` by one '/'.
std::string join_path(std::string_view directory, std::string_view name);

/// The directory part of `path`: everything before the last '/', "/" for a file in the root, and
/// "." for a bare name.
std::string parent_directory(std::string_view path);

/// Fault injection for tests. A test arms a step to make its next calls fail with a chosen errno
/// instead of calling the operating system; the wrappers above check one flag when nothing is
/// armed, so the seam costs nothing in production. Not thread-safe: arm only while no other thread
/// uses the file system wrappers.
namespace fs_faults {

enum class Step : std::uint8_t {
  CreateExclusive,  // create_exclusive
  Write,            // write_all
  SyncFile,         // sync_file
  Rename,           // rename_replace
  SyncDirectory,    // sync_directory
};

/// The next `times` calls of `step` fail with `error_number` (no file is touched).
void arm(Step step, int error_number, std::uint32_t times = 1) noexcept;
/// How many armed failures of `step` are still pending.
std::uint32_t remaining(Step step) noexcept;
/// Disarms every step.
void clear() noexcept;

}  // namespace fs_faults

}  // namespace tovir::platform
