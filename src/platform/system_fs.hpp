#pragma once
// The seam between the shared file-system code (fs.cpp, the same on every operating system) and
// the operating system: what a File holds, the test hooks every call goes through (attempt), and
// the primitives each operating system's folder implements. A primitive is one call into the
// system; it reports a failure through the thread's last error (errno, or GetLastError), which
// last_fs_error reads, and neither retries nor calls the hooks: attempt does both.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fs.hpp"

namespace tovir::platform {

// The system's handle inside a File.
struct FileAccess {
  static std::uintptr_t handle(const File& f) noexcept { return f.handle_; }
  /// A File that owns `handle`, opened with `path`.
  static File adopt(std::uintptr_t handle, std::string path) noexcept {
    File f;
    f.handle_ = handle;
    f.path_ = std::move(path);
    return f;
  }
};

namespace detail {

using FileHandle = std::uintptr_t;

// --- Per operating system ------------------------------------------------------------------------

/// The separator that join_path puts between a directory and a name.
char preferred_separator() noexcept;
/// Whether `c` separates the components of a path.
bool is_separator(char c) noexcept;
/// The length of the root at the start of `path`, which parent_directory never goes above: "/"
/// on POSIX; "\\server\share\", "C:\", the drive-relative "C:" or a lone leading separator on
/// Windows; 0 for a relative path.
std::size_t root_length(std::string_view path) noexcept;

/// The calling thread's last file-system error, as callers see it.
FsError last_fs_error() noexcept;
/// Makes the calling thread's last error the system's code for `error` (FsError::Other: that of
/// an invalid argument), as if a call had just failed with it.
void set_last_fs_error(FsError error) noexcept;
/// Whether the last failed call was interrupted by a signal, so that making it again is right.
bool last_call_interrupted() noexcept;
/// Whether the last failed call said that the file system cannot sync directories at all.
bool directory_sync_unsupported() noexcept;

/// Closes the handle; errors are ignored (the handle is gone either way).
void close_file(FileHandle file) noexcept;
/// The size of the file, if the system knows it in advance (a regular file); false otherwise.
bool file_size(FileHandle file, std::uint64_t& size) noexcept;
/// One read at the current position into `out` (as much of it as one call takes); `got` is the
/// count, 0 at the end of the file. False on failure.
bool read_once(FileHandle file, std::span<std::uint8_t> out, std::size_t& got) noexcept;
/// One write at the current position from `data` (as much of it as one call takes); `written` is
/// the count. False on failure.
bool write_once(FileHandle file, std::span<const std::uint8_t> data,
                std::size_t& written) noexcept;
/// Flushes the file's data and metadata to stable storage. False on failure.
bool flush_file(FileHandle file) noexcept;
/// Flushes a directory's entries to stable storage where the system needs that for a creation or
/// rename inside it to survive a crash (elsewhere succeeds at once). False on failure.
bool flush_directory(FileHandle directory) noexcept;
/// Takes an exclusive lock on the whole file through this handle, without waiting. False on
/// failure (FsError::Busy when the lock is held elsewhere).
bool lock_whole_file(FileHandle file) noexcept;

// --- Shared --------------------------------------------------------------------------------------

/// The hooks set by set_fs_hooks, or null.
FsHooks* fs_hooks() noexcept;

/// Runs one system call `call` (returning false on failure, with the thread's last error set)
/// under the hooks: they see each attempt, and every success. An attempt the hooks fail does not
/// reach the system and leaves their error as the last error; an attempt the hooks or a signal
/// interrupt is made again.
template <class Call>
bool attempt(const FsEvent& event, Call&& call) {
  while (true) {
    if (FsHooks* hooks = fs_hooks()) [[unlikely]] {
      const FsHooks::Verdict verdict = hooks->before(event);
      if (verdict.interrupted) continue;
      if (verdict.fail) {
        set_last_fs_error(verdict.error);
        return false;
      }
    }
    if (!call()) {
      if (last_call_interrupted()) continue;
      return false;
    }
    if (FsHooks* hooks = fs_hooks()) [[unlikely]] {
      hooks->after(event);
    }
    return true;
  }
}

/// The last error, to return.
inline std::unexpected<FsError> fail_last() noexcept { return std::unexpected(last_fs_error()); }

/// Opens the parent directory of `path` and syncs it, so that a new entry there is durable.
FsStatus sync_parent_of(const std::string& path);

}  // namespace detail

}  // namespace tovir::platform
