#include "platform/system_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tovir::platform {

using detail::attempt;
using detail::fail_last;

namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

FsError error_of(int error_number) noexcept {
  switch (error_number) {
    case EEXIST: return FsError::Exists;
    case ENOENT: return FsError::NotFound;
    case ENOTDIR: return FsError::NotDirectory;
    case EWOULDBLOCK: return FsError::Busy;
    case ENOSPC: return FsError::NoSpace;
    case EDQUOT: return FsError::Quota;
    case EACCES:
    case EPERM:
    case EROFS: return FsError::Permission;
    case EIO: return FsError::Io;
    case ELOOP: return FsError::NotRegularFile;  // a symbolic link where a file was expected
    default: return FsError::Other;
  }
}

int errno_of(FsError error) noexcept {
  switch (error) {
    case FsError::Exists: return EEXIST;
    case FsError::NotFound: return ENOENT;
    case FsError::NotDirectory: return ENOTDIR;
    case FsError::Busy: return EWOULDBLOCK;
    case FsError::NoSpace: return ENOSPC;
    case FsError::Quota: return EDQUOT;
    case FsError::Permission: return EACCES;
    case FsError::Io: return EIO;
    case FsError::NotRegularFile: return ELOOP;
    case FsError::Other: return EINVAL;
  }
  return EINVAL;
}

File adopt(int fd, const std::string& path) noexcept {
  return FileAccess::adopt(static_cast<detail::FileHandle>(fd), path);
}

bool is_directory(const std::string& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The vault's files are opened without following a symbolic link (which could point anywhere,
// and make the open create a file there) and without waiting (a FIFO would block the open until
// someone wrote to it); then anything but a regular file is refused, and reads and writes block
// as usual.
FsResult<File> regular_file(int fd, const std::string& path) {
  File file = adopt(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_last();
  if (!S_ISREG(st.st_mode)) return std::unexpected(FsError::NotRegularFile);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail_last();
  return file;
}

}  // namespace

FsStatus create_directories(const std::string& path) {
  if (path.empty()) return std::unexpected(FsError::NotFound);
  if (is_directory(path)) return {};
  // Walk the prefixes that end before each '/' and the whole path; repeated slashes give empty
  // components, which are skipped.
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    if (end > pos) {
      const std::string prefix = path.substr(0, end);
      if (is_directory(prefix)) {
        pos = end + 1;
        continue;
      }
      const FsEvent event{FsOp::CreateDirectory, prefix};
      if (attempt(event, [&] { return ::mkdir(prefix.c_str(), kDirectoryMode) == 0; })) {
        if (auto synced = detail::sync_parent_of(prefix); !synced) return synced;
      } else if (errno == EEXIST) {
        if (!is_directory(prefix)) return std::unexpected(FsError::NotDirectory);
      } else {
        return fail_last();
      }
    }
    pos = end + 1;
  }
  return {};
}

FsResult<File> open_or_create(const std::string& path) {
  int fd = -1;
  if (!attempt(FsEvent{FsOp::OpenOrCreate, path}, [&] {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                    kPrivateFileMode);
        return fd >= 0;
      })) {
    return fail_last();
  }
  return regular_file(fd, path);
}

FsResult<File> open_read_only(const std::string& path) {
  int fd = -1;
  if (!attempt(FsEvent{FsOp::OpenRead, path}, [&] {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        return fd >= 0;
      })) {
    return fail_last();
  }
  return regular_file(fd, path);
}

FsResult<File> create_exclusive(const std::string& path) {
  int fd = -1;
  if (!attempt(FsEvent{FsOp::CreateExclusive, path}, [&] {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
        return fd >= 0;
      })) {
    return fail_last();
  }
  return adopt(fd, path);
}

FsResult<File> open_directory(const std::string& path) {
  int fd = -1;
  if (!attempt(FsEvent{FsOp::OpenDirectory, path}, [&] {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return fd >= 0;
      })) {
    return fail_last();
  }
  return adopt(fd, path);
}

FsStatus rename_replace(const std::string& from, const std::string& to) {
  if (!attempt(FsEvent{FsOp::Rename, from, to},
               [&] { return ::rename(from.c_str(), to.c_str()) == 0; })) {
    return fail_last();
  }
  return {};
}

FsStatus remove_file(const std::string& path) {
  if (!attempt(FsEvent{FsOp::Remove, path}, [&] { return ::unlink(path.c_str()) == 0; })) {
    return fail_last();
  }
  return {};
}

FsResult<std::vector<std::string>> list_directory(const std::string& path) {
  DIR* dir = nullptr;
  if (!attempt(FsEvent{FsOp::List, path}, [&] {
        dir = ::opendir(path.c_str());
        return dir != nullptr;
      })) {
    return fail_last();
  }
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) return std::unexpected(error_of(read_error));
  return names;
}

bool path_exists(const std::string& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

FsResult<std::string> absolute_path(const std::string& path) {
  if (path.empty()) return std::unexpected(FsError::NotFound);
  if (path.front() == '/') return path;
  std::string cwd(256, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return fail_last();
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return join_path(cwd, path);
}

namespace detail {

char preferred_separator() noexcept { return '/'; }
bool is_separator(char c) noexcept { return c == '/'; }
std::size_t root_length(std::string_view path) noexcept {
  return !path.empty() && path.front() == '/' ? 1 : 0;
}

FsError last_fs_error() noexcept { return error_of(errno); }
void set_last_fs_error(FsError error) noexcept { errno = errno_of(error); }
bool last_call_interrupted() noexcept { return errno == EINTR; }
// EINVAL from fsync on a directory: the file system cannot sync directories.
bool directory_sync_unsupported() noexcept { return errno == EINVAL; }

void close_file(FileHandle file) noexcept { ::close(static_cast<int>(file)); }

bool file_size(FileHandle file, std::uint64_t& size) noexcept {
  struct stat st {};
  if (::fstat(static_cast<int>(file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    return false;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool read_once(FileHandle file, std::span<std::uint8_t> out, std::size_t& got) noexcept {
  const ssize_t n = ::read(static_cast<int>(file), out.data(), out.size());
  if (n < 0) return false;
  got = static_cast<std::size_t>(n);
  return true;
}

bool write_once(FileHandle file, std::span<const std::uint8_t> data,
                std::size_t& written) noexcept {
  const ssize_t n = ::write(static_cast<int>(file), data.data(), data.size());
  if (n < 0) return false;
  written = static_cast<std::size_t>(n);
  return true;
}

bool flush_file(FileHandle file) noexcept { return ::fsync(static_cast<int>(file)) == 0; }

bool flush_directory(FileHandle directory) noexcept {
  return ::fsync(static_cast<int>(directory)) == 0;
}

// flock locks belong to the open file description, unlike POSIX record locks (fcntl F_SETLK),
// which belong to the process and would let a second open in the same process pass.
bool lock_whole_file(FileHandle file) noexcept {
  return ::flock(static_cast<int>(file), LOCK_EX | LOCK_NB) == 0;
}

}  // namespace detail

}  // namespace tovir::platform
