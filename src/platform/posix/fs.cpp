#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace tovir::platform {

// The descriptor inside a File.
struct FileAccess {
  static int fd(const File& f) noexcept { return static_cast<int>(f.handle_); }
  static File adopt(int fd, std::string path) noexcept {
    File f;
    f.handle_ = static_cast<std::uintptr_t>(fd);
    f.path_ = std::move(path);
    return f;
  }
};

namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;
// Growth step of read_up_to when the file's size cannot be learned in advance.
constexpr std::size_t kReadChunk = 64 * 1024;

std::atomic<FsHooks*> g_hooks{nullptr};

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

std::unexpected<FsError> fail_last() noexcept { return std::unexpected(error_of(errno)); }

// Runs one system call `call` (returning a negative value with errno on failure) under the hooks,
// retrying interrupted attempts. The hooks see each attempt, and every success.
template <class Call>
auto attempt(const FsEvent& event, Call&& call) -> decltype(call()) {
  while (true) {
    if (FsHooks* hooks = g_hooks.load(std::memory_order_acquire)) [[unlikely]] {
      const FsHooks::Verdict verdict = hooks->before(event);
      if (verdict.interrupted) continue;
      if (verdict.fail) {
        errno = errno_of(verdict.error);
        return -1;
      }
    }
    const auto result = call();
    if (result < 0 && errno == EINTR) continue;
    if (result >= 0) {
      if (FsHooks* hooks = g_hooks.load(std::memory_order_acquire)) [[unlikely]] {
        hooks->after(event);
      }
    }
    return result;
  }
}

bool is_directory(const std::string& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FsStatus sync_parent_of(const std::string& path) {
  auto dir = open_directory(parent_directory(path));
  if (!dir) return std::unexpected(dir.error());
  return sync_directory(*dir);
}

// The vault's files are opened without following a symbolic link (which could point anywhere,
// and make the open create a file there) and without waiting (a FIFO would block the open until
// someone wrote to it); then anything but a regular file is refused, and reads and writes block
// as usual.
FsResult<File> regular_file(int fd, const std::string& path) {
  File file = FileAccess::adopt(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_last();
  if (!S_ISREG(st.st_mode)) return std::unexpected(FsError::NotRegularFile);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail_last();
  return file;
}

}  // namespace

File::~File() { close(); }

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = kClosed;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = kClosed;
  }
  return *this;
}

void File::close() noexcept {
  if (is_open()) {
    ::close(static_cast<int>(handle_));
    handle_ = kClosed;
  }
}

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
      if (attempt(event, [&] { return ::mkdir(prefix.c_str(), kDirectoryMode); }) == 0) {
        if (auto synced = sync_parent_of(prefix); !synced) return synced;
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
  const int fd = attempt(FsEvent{FsOp::OpenOrCreate, path}, [&] {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  kPrivateFileMode);
  });
  if (fd < 0) return fail_last();
  return regular_file(fd, path);
}

FsStatus try_lock_exclusive(const File& file) {
  // flock locks belong to the open file description, unlike POSIX record locks (fcntl F_SETLK),
  // which belong to the process and would let a second open in the same process pass.
  const int rc = attempt(FsEvent{FsOp::Lock, file.path()},
                         [&] { return ::flock(FileAccess::fd(file), LOCK_EX | LOCK_NB); });
  if (rc != 0) return fail_last();
  return {};
}

FsResult<File> open_read_only(const std::string& path) {
  const int fd = attempt(FsEvent{FsOp::OpenRead, path}, [&] {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  });
  if (fd < 0) return fail_last();
  return regular_file(fd, path);
}

FsResult<Bytes> read_up_to(const File& file, std::size_t cap) {
  // Size the buffer from the file's current size (one byte more, so the end of the file is seen
  // without growing); the loop still copes with a file that changes size meanwhile.
  const int fd = FileAccess::fd(file);
  std::size_t initial = std::min(cap, kReadChunk);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
    initial = std::min(cap, static_cast<std::size_t>(st.st_size) + 1);
  }
  Bytes out(initial);
  std::size_t length = 0;
  while (length < cap) {
    if (length == out.size()) out.resize(std::min(cap, std::max(out.size() * 2, kReadChunk)));
    const ssize_t n = attempt(FsEvent{FsOp::Read, file.path()}, [&] {
      return ::read(fd, out.data() + length, out.size() - length);
    });
    if (n < 0) return fail_last();
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  out.resize(length);
  return out;
}

FsResult<File> create_exclusive(const std::string& path) {
  const int fd = attempt(FsEvent{FsOp::CreateExclusive, path}, [&] {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  });
  if (fd < 0) return fail_last();
  return FileAccess::adopt(fd, path);
}

FsStatus write_all(const File& file, BytesView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const BytesView rest = data.subspan(done);
    const ssize_t n = attempt(FsEvent{FsOp::Write, file.path(), {}, done, rest}, [&] {
      return ::write(FileAccess::fd(file), rest.data(), rest.size());
    });
    if (n < 0) return fail_last();
    if (n == 0) return std::unexpected(FsError::Io);  // no progress: give up instead of spinning
    done += static_cast<std::size_t>(n);
  }
  return {};
}

FsStatus sync_file(const File& file) {
  const int rc =
      attempt(FsEvent{FsOp::SyncFile, file.path()}, [&] { return ::fsync(FileAccess::fd(file)); });
  if (rc != 0) return fail_last();
  return {};
}

FsResult<File> open_directory(const std::string& path) {
  const int fd = attempt(FsEvent{FsOp::OpenDirectory, path}, [&] {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  });
  if (fd < 0) return fail_last();
  return FileAccess::adopt(fd, path);
}

FsStatus sync_directory(const File& directory) {
  const int rc = attempt(FsEvent{FsOp::SyncDirectory, directory.path()},
                         [&] { return ::fsync(FileAccess::fd(directory)); });
  // EINVAL: the file system cannot sync directories at all, so there is nothing to wait for.
  if (rc != 0 && errno != EINVAL) return fail_last();
  return {};
}

FsStatus rename_replace(const std::string& from, const std::string& to) {
  const int rc = attempt(FsEvent{FsOp::Rename, from, to},
                         [&] { return ::rename(from.c_str(), to.c_str()); });
  if (rc != 0) return fail_last();
  return {};
}

FsStatus remove_file(const std::string& path) {
  const int rc = attempt(FsEvent{FsOp::Remove, path}, [&] { return ::unlink(path.c_str()); });
  if (rc != 0) return fail_last();
  return {};
}

FsResult<std::vector<std::string>> list_directory(const std::string& path) {
  DIR* dir = nullptr;
  const int rc = attempt(FsEvent{FsOp::List, path}, [&] {
    dir = ::opendir(path.c_str());
    return dir == nullptr ? -1 : 0;
  });
  if (rc != 0) return fail_last();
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

std::string join_path(std::string_view directory, std::string_view name) {
  std::string out;
  out.reserve(directory.size() + 1 + name.size());
  out.append(directory);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string parent_directory(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return "/";
  return std::string(parent);
}

void set_fs_hooks(FsHooks* hooks) noexcept { g_hooks.store(hooks, std::memory_order_release); }

}  // namespace tovir::platform
