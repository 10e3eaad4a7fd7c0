#include "platform/system_fs.hpp"

#include "platform/windows/win32.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/windows/text.hpp"

namespace tovir::platform {

using detail::attempt;
using detail::fail_last;
using detail::is_separator;
using detail::root_length;

namespace {

using windows::append_utf8;
using windows::to_utf16;

// Reads and writes go to the system in parts of at most this many bytes (ReadFile and WriteFile
// take a DWORD count).
constexpr std::size_t kLargestTransfer = std::size_t{1} << 30;
// Everyone may open a file that the worker opens, for any purpose, so that a reader elsewhere
// never makes the atomic replacement of the vault file fail.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ERROR_DISK_QUOTA_EXCEEDED, which mingw-w64's winerror.h lacks.
constexpr DWORD kDiskQuotaExceeded = 1295;

FsError error_of(DWORD code) noexcept {
  switch (code) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return FsError::Exists;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: return FsError::NotFound;
    case ERROR_DIRECTORY: return FsError::NotDirectory;
    case ERROR_LOCK_VIOLATION:
    case ERROR_SHARING_VIOLATION: return FsError::Busy;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return FsError::NoSpace;
    case kDiskQuotaExceeded: return FsError::Quota;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD: return FsError::Permission;
    case ERROR_CRC:
    case ERROR_SEEK:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_WRITE_FAULT:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
    case ERROR_NOT_READY: return FsError::Io;
    case ERROR_CANT_ACCESS_FILE: return FsError::NotRegularFile;
    default: return FsError::Other;
  }
}

DWORD code_of(FsError error) noexcept {
  switch (error) {
    case FsError::Exists: return ERROR_FILE_EXISTS;
    case FsError::NotFound: return ERROR_FILE_NOT_FOUND;
    case FsError::NotDirectory: return ERROR_DIRECTORY;
    case FsError::Busy: return ERROR_LOCK_VIOLATION;
    case FsError::NoSpace: return ERROR_DISK_FULL;
    case FsError::Quota: return kDiskQuotaExceeded;
    case FsError::Permission: return ERROR_ACCESS_DENIED;
    case FsError::Io: return ERROR_IO_DEVICE;
    case FsError::NotRegularFile: return ERROR_CANT_ACCESS_FILE;
    case FsError::Other: return ERROR_INVALID_PARAMETER;
  }
  return ERROR_INVALID_PARAMETER;
}

HANDLE handle_of(const File& f) noexcept {
  return reinterpret_cast<HANDLE>(FileAccess::handle(f));
}

File adopt(HANDLE h, const std::string& path) noexcept {
  return FileAccess::adopt(reinterpret_cast<detail::FileHandle>(h), path);
}

// "C:\..." and "\\server\share\...": absolute without reference to any current directory.
bool is_fully_qualified(std::string_view path) noexcept {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return true;
  return root_length(path) == 3;
}

// The owner-only security descriptor of the files and directories the worker creates: a
// protected DACL (nothing inherited from the parent directory) with one entry, full access for
// the current user. Directories pass the entry on to everything later created inside them, so
// that a file made there without a descriptor of its own is owner-only as well.
class PrivateSecurity {
 public:
  explicit PrivateSecurity(bool directory) noexcept {
    const std::string& sid = user_sid();
    if (sid.empty()) return;
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    const BYTE flags = directory ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
    PSID user = const_cast<char*>(sid.data());
    ok_ = ::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) &&
          ::AddAccessAllowedAceEx(acl, ACL_REVISION, flags, FILE_ALL_ACCESS, user) &&
          ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
          ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
          ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;  // never passed to child processes
  }

  /// The attributes to create with, or null (with the last error set) when the descriptor could
  /// not be built: then nothing may be created.
  SECURITY_ATTRIBUTES* attributes() noexcept {
    if (ok_) return &attributes_;
    if (::GetLastError() == ERROR_SUCCESS) ::SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }

 private:
  // The current user's SID, read once from the process token; empty when it cannot be read.
  static const std::string& user_sid() noexcept {
    static const std::string sid = [] {
      std::string out;
      HANDLE token = nullptr;
      if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
      DWORD size = 0;
      ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
      std::string buffer(size, '\0');
      if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
        out.assign(static_cast<const char*>(user), ::GetLengthSid(user));
      }
      ::CloseHandle(token);
      return out;
    }();
    return sid;
  }

  // An ACL with one ACE for a SID of at most SECURITY_MAX_SID_SIZE bytes, DWORD-aligned.
  alignas(DWORD) std::array<BYTE, sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) +
                                      SECURITY_MAX_SID_SIZE> acl_{};
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ok_ = false;
};

bool is_directory(const std::wstring& path) noexcept {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Opens or creates a file through CreateFileW under the hooks. `flags` adds to the attributes.
FsResult<File> create_file(const FsEvent& event, const std::string& path, DWORD access,
                           DWORD share, DWORD disposition, bool owner_only, DWORD flags = 0) {
  const auto wide = to_utf16(path);
  if (!wide) return std::unexpected(FsError::Other);
  HANDLE h = INVALID_HANDLE_VALUE;
  const bool opened = attempt(event, [&] {
    PrivateSecurity security(false);
    SECURITY_ATTRIBUTES inherit_none{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    SECURITY_ATTRIBUTES* attributes = &inherit_none;
    if (owner_only) {
      attributes = security.attributes();
      if (attributes == nullptr) return false;
    }
    h = ::CreateFileW(wide->c_str(), access, share, attributes, disposition,
                      FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    return h != INVALID_HANDLE_VALUE;
  });
  if (!opened) return fail_last();
  return adopt(h, path);
}

// The vault's files are opened without following a symbolic link or other reparse point (which
// could lead anywhere, and make the open create a file there); then anything but a plain file on
// disk is refused.
FsResult<File> open_plain_file(const FsEvent& event, const std::string& path, DWORD access,
                               DWORD disposition, bool owner_only) {
  auto file = create_file(event, path, access, kShareAll, disposition, owner_only,
                          FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file) return file;
  const HANDLE h = handle_of(*file);
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return std::unexpected(FsError::NotRegularFile);
  }
  return file;
}

}  // namespace

FsStatus create_directories(const std::string& path) {
  if (path.empty()) return std::unexpected(FsError::NotFound);
  {
    const auto wide = to_utf16(path);
    if (!wide) return std::unexpected(FsError::Other);
    if (is_directory(*wide)) return {};
  }
  // Walk the prefixes that end before each separator and the whole path, after the root (which
  // is never created); repeated separators give empty components, which are skipped.
  std::size_t pos = root_length(path);
  while (pos <= path.size()) {
    std::size_t end = pos;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (end > pos) {
      const std::string prefix = path.substr(0, end);
      const auto wide = to_utf16(prefix);
      if (!wide) return std::unexpected(FsError::Other);
      if (is_directory(*wide)) {  // only what is missing is created (and its parent synced)
        pos = end + 1;
        continue;
      }
      const FsEvent event{FsOp::CreateDirectory, prefix};
      const bool created = attempt(event, [&] {
        PrivateSecurity security(true);
        SECURITY_ATTRIBUTES* attributes = security.attributes();
        return attributes != nullptr && ::CreateDirectoryW(wide->c_str(), attributes);
      });
      if (created) {
        if (auto synced = detail::sync_parent_of(prefix); !synced) return synced;
      } else {
        const DWORD code = ::GetLastError();
        // An existing directory is fine, whatever the failure said (creating one where it
        // exists may also be refused as access denied, as at the root of a drive).
        if (code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED) {
          if (!is_directory(*wide)) {
            return std::unexpected(code == ERROR_ALREADY_EXISTS ? FsError::NotDirectory
                                                                : FsError::Permission);
          }
        } else {
          return std::unexpected(error_of(code));
        }
      }
    }
    pos = end + 1;
  }
  return {};
}

FsResult<File> open_or_create(const std::string& path) {
  return open_plain_file(FsEvent{FsOp::OpenOrCreate, path}, path, GENERIC_READ | GENERIC_WRITE,
                         OPEN_ALWAYS, true);
}

FsResult<File> open_read_only(const std::string& path) {
  return open_plain_file(FsEvent{FsOp::OpenRead, path}, path, GENERIC_READ, OPEN_EXISTING, false);
}

FsResult<File> create_exclusive(const std::string& path) {
  // Others may read and delete it but not write to it while it is being written.
  return create_file(FsEvent{FsOp::CreateExclusive, path}, path, GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW, true);
}

FsResult<File> open_directory(const std::string& path) {
  const auto wide = to_utf16(path);
  if (!wide) return std::unexpected(FsError::Other);
  HANDLE h = INVALID_HANDLE_VALUE;
  const bool opened = attempt(FsEvent{FsOp::OpenDirectory, path}, [&] {
    // Backup semantics is what lets CreateFileW open a directory at all; it opens files too, so
    // anything that is not a directory is refused afterwards, as a POSIX O_DIRECTORY open is.
    h = ::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    DWORD code = ERROR_SUCCESS;
    if (!::GetFileInformationByHandle(h, &info)) {
      code = ::GetLastError();
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      code = ERROR_DIRECTORY;
    }
    if (code != ERROR_SUCCESS) {
      ::CloseHandle(h);
      h = INVALID_HANDLE_VALUE;
      ::SetLastError(code);
      return false;
    }
    return true;
  });
  if (!opened) return fail_last();
  return adopt(h, path);
}

FsStatus rename_replace(const std::string& from, const std::string& to) {
  const auto wide_from = to_utf16(from);
  const auto wide_to = to_utf16(to);
  if (!wide_from || !wide_to) return std::unexpected(FsError::Other);
  const bool renamed = attempt(FsEvent{FsOp::Rename, from, to}, [&] {
    return ::MoveFileExW(wide_from->c_str(), wide_to->c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
  });
  if (!renamed) return fail_last();
  return {};
}

FsStatus remove_file(const std::string& path) {
  const auto wide = to_utf16(path);
  if (!wide) return std::unexpected(FsError::Other);
  const bool removed = attempt(FsEvent{FsOp::Remove, path},
                               [&] { return ::DeleteFileW(wide->c_str()) != FALSE; });
  if (!removed) return fail_last();
  return {};
}

FsResult<std::vector<std::string>> list_directory(const std::string& path) {
  auto pattern = to_utf16(path);
  if (!pattern) return std::unexpected(FsError::Other);
  if (!pattern->empty() && pattern->back() != L'\\' && pattern->back() != L'/') {
    pattern->push_back(L'\\');
  }
  pattern->push_back(L'*');
  WIN32_FIND_DATAW entry{};
  HANDLE search = INVALID_HANDLE_VALUE;
  bool empty = false;
  const bool opened = attempt(FsEvent{FsOp::List, path}, [&] {
    search = ::FindFirstFileExW(pattern->c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                nullptr, 0);
    if (search != INVALID_HANDLE_VALUE) return true;
    // No match at all: only a drive's root directory has no "." entry, so it is empty.
    empty = ::GetLastError() == ERROR_FILE_NOT_FOUND;
    return empty;
  });
  if (!opened) return fail_last();
  std::vector<std::string> names;
  if (empty) return names;
  // The loop ends when FindNextFileW fails: at the end of the listing, or on a read error.
  for (bool more = true; more; more = ::FindNextFileW(search, &entry) != FALSE) {
    const std::wstring_view name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    // A name that is not valid UTF-16 (NTFS allows unpaired surrogates) cannot be named in
    // UTF-8; it gets U+FFFD in place of each unpaired surrogate, so it still shows but matches
    // nothing the worker looks for.
    std::string text;
    if (!append_utf8(name, text)) {
      text.clear();
      for (wchar_t c : name) {
        const wchar_t one[1] = {c};
        if (!append_utf8(std::wstring_view(one, 1), text)) text += "\xEF\xBF\xBD";
      }
    }
    names.push_back(std::move(text));
  }
  const DWORD read_error = ::GetLastError();
  ::FindClose(search);
  if (read_error != ERROR_NO_MORE_FILES) return std::unexpected(error_of(read_error));
  return names;
}

bool path_exists(const std::string& path) noexcept {
  // GetFileAttributesW describes a final symbolic link (reparse point) itself, not its target.
  const auto wide = to_utf16(path);
  return wide && ::GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES;
}

FsResult<std::string> absolute_path(const std::string& path) {
  if (path.empty()) return std::unexpected(FsError::NotFound);
  if (is_fully_qualified(path)) return path;
  const auto wide = to_utf16(path);
  if (!wide) return std::unexpected(FsError::Other);
  if (root_length(path) == 0) {
    // A relative path: joined to the current directory as it is, like on POSIX.
    std::wstring cwd(MAX_PATH, L'\0');
    while (true) {
      const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
      if (n == 0) return fail_last();
      if (n < cwd.size()) {
        cwd.resize(n);
        break;
      }
      cwd.resize(n);
    }
    const auto directory = windows::to_utf8(cwd);
    if (!directory) return std::unexpected(FsError::Other);
    return join_path(*directory, path);
  }
  // "\dir" (the current drive's root) and "C:dir" (the current directory of drive C:): the
  // system knows what they stand for.
  std::wstring full(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetFullPathNameW(wide->c_str(), static_cast<DWORD>(full.size()),
                                       full.data(), nullptr);
    if (n == 0) return fail_last();
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  auto out = windows::to_utf8(full);
  if (!out) return std::unexpected(FsError::Other);
  return std::move(*out);
}

namespace detail {

char preferred_separator() noexcept { return '\\'; }
bool is_separator(char c) noexcept { return c == '\\' || c == '/'; }

// Length of the root at the start of `path`: "\\server\share\" (or without the final
// separator), "C:\", the drive-relative "C:", a lone leading separator (the current drive's
// root), or 0 for a relative path.
std::size_t root_length(std::string_view path) noexcept {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    std::size_t i = 2;
    for (int part = 0; part < 2; ++part) {  // server, then share
      while (i < path.size() && !is_separator(path[i])) ++i;
      if (i < path.size()) ++i;
    }
    return i;
  }
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return path.size() >= 3 && is_separator(path[2]) ? 3 : 2;
  }
  if (!path.empty() && is_separator(path[0])) return 1;
  return 0;
}

FsError last_fs_error() noexcept { return error_of(::GetLastError()); }
void set_last_fs_error(FsError error) noexcept { ::SetLastError(code_of(error)); }
// Windows calls are not interrupted by signals.
bool last_call_interrupted() noexcept { return false; }
bool directory_sync_unsupported() noexcept { return false; }

void close_file(FileHandle file) noexcept { ::CloseHandle(reinterpret_cast<HANDLE>(file)); }

bool file_size(FileHandle file, std::uint64_t& size) noexcept {
  LARGE_INTEGER got{};
  if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(file), &got) || got.QuadPart < 0) return false;
  size = static_cast<std::uint64_t>(got.QuadPart);
  return true;
}

bool read_once(FileHandle file, std::span<std::uint8_t> out, std::size_t& got) noexcept {
  const DWORD want = static_cast<DWORD>(std::min(out.size(), kLargestTransfer));
  DWORD read = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(file), out.data(), want, &read, nullptr)) return false;
  got = read;
  return true;
}

bool write_once(FileHandle file, std::span<const std::uint8_t> data,
                std::size_t& written) noexcept {
  const DWORD part = static_cast<DWORD>(std::min(data.size(), kLargestTransfer));
  DWORD wrote = 0;
  if (!::WriteFile(reinterpret_cast<HANDLE>(file), data.data(), part, &wrote, nullptr)) {
    return false;
  }
  written = wrote;
  return true;
}

bool flush_file(FileHandle file) noexcept {
  return ::FlushFileBuffers(reinterpret_cast<HANDLE>(file)) != FALSE;
}

// NTFS records a creation or a rename in its journal, and MoveFileExW with write-through returns
// only once the rename is on disk: there is nothing left to flush. (The hooks still see the step.)
bool flush_directory(FileHandle /*directory*/) noexcept { return true; }

// A byte-range lock over every possible offset (all bits of both halves of the length), taken
// through this handle: another handle of the same file conflicts with it, in this process or
// another, and it ends when the handle is closed or the process ends.
bool lock_whole_file(FileHandle file) noexcept {
  OVERLAPPED from_start{};
  return ::LockFileEx(reinterpret_cast<HANDLE>(file),
                      LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                      &from_start) != FALSE;
}

}  // namespace detail

}  // namespace tovir::platform
