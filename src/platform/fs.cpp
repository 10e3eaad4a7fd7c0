// The file-system calls of fs.hpp that are the same on every operating system: the ownership of
// a File, the test hooks, reading and writing whole buffers, syncing and locking. Written over
// the primitives of system_fs.hpp, which each operating system's folder implements.

#include "platform/fs.hpp"

#include <algorithm>
#include <atomic>

#include "platform/system_fs.hpp"

namespace tovir::platform {

namespace {

// Growth step of read_up_to when the file's size cannot be learned in advance.
constexpr std::size_t kReadChunk = 64 * 1024;

std::atomic<FsHooks*> g_hooks{nullptr};

}  // namespace

namespace detail {

FsHooks* fs_hooks() noexcept { return g_hooks.load(std::memory_order_acquire); }

FsStatus sync_parent_of(const std::string& path) {
  auto dir = open_directory(parent_directory(path));
  if (!dir) return std::unexpected(dir.error());
  return sync_directory(*dir);
}

}  // namespace detail

using detail::attempt;
using detail::fail_last;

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
    detail::close_file(handle_);
    handle_ = kClosed;
  }
}

FsStatus try_lock_exclusive(const File& file) {
  if (!attempt(FsEvent{FsOp::Lock, file.path()},
               [&] { return detail::lock_whole_file(FileAccess::handle(file)); })) {
    return fail_last();
  }
  return {};
}

FsResult<Bytes> read_up_to(const File& file, std::size_t cap) {
  // Size the buffer from the file's current size (one byte more, so the end of the file is seen
  // without growing); the loop still copes with a file that changes size meanwhile.
  const detail::FileHandle handle = FileAccess::handle(file);
  std::size_t initial = std::min(cap, kReadChunk);
  if (std::uint64_t size = 0; detail::file_size(handle, size)) {
    initial = static_cast<std::size_t>(std::min<std::uint64_t>(cap, size + 1));
  }
  Bytes out(initial);
  std::size_t length = 0;
  while (length < cap) {
    if (length == out.size()) out.resize(std::min(cap, std::max(out.size() * 2, kReadChunk)));
    std::size_t got = 0;
    if (!attempt(FsEvent{FsOp::Read, file.path()}, [&] {
          return detail::read_once(handle, std::span(out).subspan(length), got);
        })) {
      return fail_last();
    }
    if (got == 0) break;
    length += got;
  }
  out.resize(length);
  return out;
}

FsStatus write_to_file(const File& file, BytesView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const BytesView rest = data.subspan(done);
    std::size_t written = 0;
    if (!attempt(FsEvent{FsOp::Write, file.path(), {}, done, rest},
                 [&] { return detail::write_once(FileAccess::handle(file), rest, written); })) {
      return fail_last();
    }
    if (written == 0) return std::unexpected(FsError::Io);  // no progress: give up, never spin
    done += written;
  }
  return {};
}

FsStatus sync_file(const File& file) {
  if (!attempt(FsEvent{FsOp::SyncFile, file.path()},
               [&] { return detail::flush_file(FileAccess::handle(file)); })) {
    return fail_last();
  }
  return {};
}

FsStatus sync_directory(const File& directory) {
  if (!attempt(FsEvent{FsOp::SyncDirectory, directory.path()},
               [&] { return detail::flush_directory(FileAccess::handle(directory)); }) &&
      !detail::directory_sync_unsupported()) {  // then there is nothing to wait for
    return fail_last();
  }
  return {};
}

std::string join_path(std::string_view directory, std::string_view name) {
  std::string out;
  out.reserve(directory.size() + 1 + name.size());
  out.append(directory);
  if (!out.empty() && !detail::is_separator(out.back())) {
    out.push_back(detail::preferred_separator());
  }
  out.append(name);
  return out;
}

std::string parent_directory(std::string_view path) {
  const std::size_t root = detail::root_length(path);
  while (path.size() > std::max<std::size_t>(root, 1) && detail::is_separator(path.back())) {
    path.remove_suffix(1);
  }
  std::size_t slash = path.size();
  while (slash > root && !detail::is_separator(path[slash - 1])) --slash;
  if (slash <= root) return root == 0 ? std::string(".") : std::string(path.substr(0, root));
  std::string_view parent = path.substr(0, slash - 1);
  while (parent.size() > root && detail::is_separator(parent.back())) parent.remove_suffix(1);
  if (parent.size() <= root) return std::string(path.substr(0, root));
  return std::string(parent);
}

void set_fs_hooks(FsHooks* hooks) noexcept { g_hooks.store(hooks, std::memory_order_release); }

}  // namespace tovir::platform
