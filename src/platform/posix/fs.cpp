#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

namespace tovir::platform {

namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;
// Growth step of read_up_to when the file's size cannot be learned in advance.
constexpr std::size_t kReadChunk = 64 * 1024;

std::error_code last_error() noexcept {
  return {errno, std::system_category()};
}
std::unexpected<std::error_code> fail_with(int error_number) noexcept {
  return std::unexpected(std::error_code(error_number, std::system_category()));
}
std::unexpected<std::error_code> fail_last() noexcept {
  return std::unexpected(last_error());
}

// open(2) with EINTR retried.
int open_retrying(const char* path, int flags, mode_t mode = 0) noexcept {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Fault injection state. `g_armed` is the only thing the wrappers look at when no test armed a
// fault, so the unarmed cost is one relaxed load.
struct FaultSlot {
  int error_number = 0;
  std::uint32_t times = 0;
};
constexpr std::size_t kFaultSteps = 5;
std::array<FaultSlot, kFaultSteps> g_faults{};
std::atomic<bool> g_armed{false};

bool refresh_armed() noexcept {
  const bool any = std::any_of(g_faults.begin(), g_faults.end(),
                               [](const FaultSlot& f) { return f.times != 0; });
  g_armed.store(any, std::memory_order_relaxed);
  return any;
}

// When `step` is armed, consumes one failure and returns its errno; otherwise 0.
[[gnu::noinline]] int take_fault_slow(fs_faults::Step step) noexcept {
  FaultSlot& slot = g_faults[static_cast<std::size_t>(step)];
  if (slot.times == 0) return 0;
  --slot.times;
  const int error_number = slot.error_number;
  refresh_armed();
  return error_number;
}

inline int take_fault(fs_faults::Step step) noexcept {
  if (!g_armed.load(std::memory_order_relaxed)) [[likely]]
    return 0;
  return take_fault_slow(step);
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

}  // namespace

File::~File() {
  close();
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void File::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FsStatus create_directories(const std::string& path) {
  if (path.empty()) return fail_with(ENOENT);
  if (is_directory(path)) return {};
  // Walk the prefixes that end before each '/' and the whole path; repeated slashes give empty
  // components, which are skipped.
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    if (end > pos) {
      const std::string prefix = path.substr(0, end);
      if (::mkdir(prefix.c_str(), kDirectoryMode) == 0) {
        if (auto synced = sync_parent_of(prefix); !synced) return synced;
      } else if (errno == EEXIST) {
        if (!is_directory(prefix)) return fail_with(ENOTDIR);
      } else {
        return fail_last();
      }
    }
    pos = end + 1;
  }
  return {};
}

FsResult<File> open_or_create(const std::string& path) {
  const int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return fail_last();
  return File(fd);
}

FsStatus try_lock_exclusive(const File& file) {
  // flock locks belong to the open file description, unlike POSIX record locks (fcntl F_SETLK),
  // which belong to the process and would let a second open in the same process pass.
  int rc;
  do {
    rc = ::flock(file.native_handle(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail_last();
  return {};
}

FsResult<File> open_read_only(const std::string& path) {
  const int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_last();
  return File(fd);
}

FsResult<Bytes> read_up_to(const File& file, std::size_t cap) {
  // Size the buffer from the file's current size (one byte more, so the end of the file is seen
  // without growing); the loop still copes with a file that changes size meanwhile.
  std::size_t initial = std::min(cap, kReadChunk);
  struct stat st {};
  if (::fstat(file.native_handle(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
    initial = std::min(cap, static_cast<std::size_t>(st.st_size) + 1);
  }
  Bytes out(initial);
  std::size_t length = 0;
  while (length < cap) {
    if (length == out.size()) out.resize(std::min(cap, std::max(out.size() * 2, kReadChunk)));
    const ssize_t n = ::read(file.native_handle(), out.data() + length, out.size() - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_last();
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  out.resize(length);
  return out;
}

FsResult<File> create_exclusive(const std::string& path) {
  if (const int injected = take_fault(fs_faults::Step::CreateExclusive)) return fail_with(injected);
  const int fd =
      open_retrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return fail_last();
  return File(fd);
}

FsStatus write_all(const File& file, BytesView data) {
  if (const int injected = take_fault(fs_faults::Step::Write)) return fail_with(injected);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(file.native_handle(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_last();
    }
    if (n == 0) return fail_with(EIO);  // no progress: give up instead of spinning
    done += static_cast<std::size_t>(n);
  }
  return {};
}

FsStatus sync_file(const File& file) {
  if (const int injected = take_fault(fs_faults::Step::SyncFile)) return fail_with(injected);
  int rc;
  do {
    rc = ::fsync(file.native_handle());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail_last();
  return {};
}

FsResult<File> open_directory(const std::string& path) {
  const int fd = open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_last();
  return File(fd);
}

FsStatus sync_directory(const File& directory) {
  if (const int injected = take_fault(fs_faults::Step::SyncDirectory)) return fail_with(injected);
  int rc;
  do {
    rc = ::fsync(directory.native_handle());
  } while (rc != 0 && errno == EINTR);
  // EINVAL: the file system cannot sync directories at all, so there is nothing to wait for.
  if (rc != 0 && errno != EINVAL) return fail_last();
  return {};
}

FsStatus rename_replace(const std::string& from, const std::string& to) {
  if (const int injected = take_fault(fs_faults::Step::Rename)) return fail_with(injected);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_last();
  return {};
}

FsStatus remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail_last();
  return {};
}

bool path_exists(const std::string& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

FsResult<std::string> absolute_path(const std::string& path) {
  if (path.empty()) return fail_with(ENOENT);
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
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/')
    parent.remove_suffix(1);
  if (parent.empty()) return "/";
  return std::string(parent);
}

namespace fs_faults {

void arm(Step step, int error_number, std::uint32_t times) noexcept {
  g_faults[static_cast<std::size_t>(step)] = {error_number, times};
  refresh_armed();
}

std::uint32_t remaining(Step step) noexcept {
  return g_faults[static_cast<std::size_t>(step)].times;
}

void clear() noexcept {
  g_faults.fill({});
  refresh_armed();
}

}  // namespace fs_faults

}  // namespace tovir::platform
