#pragma once
// The file-system calls the vault needs, the same on every operating system. Every function
// reports a failure as an FsError and does nothing else: callers turn failures into their own
// error values. Interrupted calls are retried inside.
//
// Paths are UTF-8. Tests can watch every call and make any of them fail (set_fs_hooks), to record
// what a checkpoint does on disk and to inject errors at each step.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/secure.hpp"

namespace tovir::platform {

/// Why a file-system call failed, as far as callers care.
enum class FsError : std::uint8_t {
  Exists,        // the name is taken
  NotFound,      // no such file or directory
  NotDirectory,  // a path component is not a directory
  Busy,          // a lock is held elsewhere
  NoSpace,       // the device is full
  Quota,         // the user's quota is used up
  Permission,    // access denied, or a read-only file system
  Io,            // the device failed
  NotRegularFile,  // a symbolic link, directory, FIFO or device where a file was expected
  Other,
};

template <class T>
using FsResult = std::expected<T, FsError>;
using FsStatus = std::expected<void, FsError>;

/// An open file or directory with exactly one owner. Closing (explicitly or on destruction) also
/// releases any lock taken through it. Move-only; never duplicated.
class File {
 public:
  File() noexcept = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const noexcept { return handle_ != kClosed; }
  /// The path it was opened with.
  const std::string& path() const noexcept { return path_; }
  /// Closes the file (if open). Errors from closing are ignored: the handle is gone either way,
  /// and every write that matters has been synced before.
  void close() noexcept;

 private:
  friend struct FileAccess;
  static constexpr std::uintptr_t kClosed = ~std::uintptr_t{0};
  std::uintptr_t handle_ = kClosed;  // the operating system's handle, whatever its type
  std::string path_;
};

/// Creates `path` and every missing parent. Directories created here are accessible to the
/// current user alone, and their parent directory is synced so the new entry is durable. A
/// component that already exists as a directory (or a link to one) is accepted; one that exists
/// as anything else fails with NotDirectory.
[[nodiscard]] FsStatus create_directories(const std::string& path);

/// Opens `path` for reading and writing, creating it (readable by the current user alone) when
/// missing; never truncates. Not inherited by child processes. A symbolic link at `path` is not
/// followed, and anything but a regular file is refused (NotRegularFile) without waiting for it.
[[nodiscard]] FsResult<File> open_or_create(const std::string& path);

/// Takes an exclusive lock on the whole file without waiting. The lock belongs to this open file:
/// another open of the same file conflicts with it, in this process or another, and closing
/// `file` (or the process ending) releases it. Fails with Busy when held elsewhere.
[[nodiscard]] FsStatus try_lock_exclusive(const File& file);

/// Opens an existing file read-only (others may still read, write and delete it). As
/// open_or_create, it neither follows a symbolic link nor opens anything but a regular file.
[[nodiscard]] FsResult<File> open_read_only(const std::string& path);

/// Reads from the current position to the end of the file, but never more than `cap` bytes.
[[nodiscard]] FsResult<Bytes> read_up_to(const File& file, std::size_t cap);

/// Creates a new file exclusively (Exists when the name is taken), readable by the current user
/// alone, opened for reading and writing, not inherited by child processes.
[[nodiscard]] FsResult<File> create_exclusive(const std::string& path);

/// Writes all of `data` at the current position.
[[nodiscard]] FsStatus write_to_file(const File& file, BytesView data);

/// Flushes the file's data and metadata to stable storage.
[[nodiscard]] FsStatus sync_file(const File& file);

/// Opens a directory so that it can be synced.
[[nodiscard]] FsResult<File> open_directory(const std::string& path);

/// Flushes a directory's entries to stable storage, so a rename or creation inside it survives a
/// crash. Where the operating system makes renames durable by other means, this does nothing.
[[nodiscard]] FsStatus sync_directory(const File& directory);

/// Renames `from` to `to`, replacing an existing `to` in one step, and durably where the
/// operating system offers it.
[[nodiscard]] FsStatus rename_replace(const std::string& from, const std::string& to);

/// Removes a file's directory entry.
[[nodiscard]] FsStatus remove_file(const std::string& path);

/// The names of the entries of a directory (without "." and "..").
[[nodiscard]] FsResult<std::vector<std::string>> list_directory(const std::string& path);

/// True when something exists at `path` (without following a final symbolic link).
bool path_exists(const std::string& path) noexcept;

/// `path` unchanged when absolute, otherwise joined to the current working directory.
[[nodiscard]] FsResult<std::string> absolute_path(const std::string& path);

/// `directory` joined with `name` by one separator.
std::string join_path(std::string_view directory, std::string_view name);

/// The directory part of `path`: everything before the last separator, the root for a file in
/// the root, and "." for a bare name.
std::string parent_directory(std::string_view path);

// --- Watching and failing calls, for tests ----------------------------------------------------------

/// The calls above, as the hooks see them.
enum class FsOp : std::uint8_t {
  CreateDirectory,  // path: the directory made
  OpenOrCreate,     // path
  Lock,             // path: the locked file
  OpenRead,         // path
  Read,             // path
  CreateExclusive,  // path
  Write,            // path, offset, data: one write call
  SyncFile,         // path
  OpenDirectory,    // path
  SyncDirectory,    // path: the directory
  Rename,           // path: from, target: to
  Remove,           // path
  List,             // path: the directory
};

struct FsEvent {
  FsEvent(FsOp o, std::string_view p, std::string_view t = {}, std::uint64_t at = 0,
          BytesView bytes = {}) noexcept
      : op(o), path(p), target(t), offset(at), data(bytes) {}

  FsOp op;
  std::string_view path;
  std::string_view target;  // Rename only
  std::uint64_t offset;     // Write only: where this call wrote, from where writing started
  BytesView data;           // Write only: what this call writes
};

/// Sees every call that reaches the operating system (each attempt of a retried one).
class FsHooks {
 public:
  virtual ~FsHooks() = default;
  /// Before the call: a returned error makes the call fail with it instead, without touching the
  /// file system; FsError::Other is reported as the corresponding native failure. Returning
  /// `interrupted` makes the call behave as if a signal interrupted it (it is retried).
  struct Verdict {
    bool fail = false;
    FsError error = FsError::Other;
    bool interrupted = false;
  };
  virtual Verdict before(const FsEvent&) noexcept { return {}; }
  /// After a call that succeeded.
  virtual void after(const FsEvent&) noexcept {}
};

/// Sends every file-system call through `hooks` until called again; null removes them. For
/// tests: set it while no other thread uses the file system functions.
void set_fs_hooks(FsHooks* hooks) noexcept;

}  // namespace tovir::platform
