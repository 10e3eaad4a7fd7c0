#include "platform/env.hpp"

#include "platform/windows/win32.hpp"

#include <shellapi.h>
#include <stdlib.h>

#include <cstdlib>
#include <cwchar>

#include "platform/windows/text.hpp"

namespace tovir::platform {

namespace {

using windows::append_utf8;
using windows::to_utf16;

/// UTF-16 text that holds a secret; wiped whenever memory is released.
using SecretWide = std::basic_string<wchar_t, std::char_traits<wchar_t>, WipingAllocator<wchar_t>>;

template <class Char>
Char ascii_upper(Char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<Char>(c - 'a' + 'A') : c;
}

// True when `entry` ("NAME=VALUE") is the variable `name`. Windows compares variable names
// without regard to (ASCII) case; the names used here are ASCII.
template <class Char>
bool names_variable(const Char* entry, std::string_view name) noexcept {
  for (char n : name) {
    if (ascii_upper(*entry) != static_cast<Char>(ascii_upper(n))) return false;
    ++entry;
  }
  return *entry == '=';
}

template <class Char>
std::size_t length_of(const Char* s) noexcept {
  std::size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// The C runtime keeps copies of the environment of its own (_environ, and _wenviron once
// something asked for it), made at start-up. Each entry of the variable is wiped (name and value)
// and taken out of the array, whose order is otherwise kept; the wiped strings stay allocated.
template <class Char>
void wipe_runtime_copies(Char** entries, std::string_view name) noexcept {
  if (entries == nullptr) return;
  Char** out = entries;
  for (Char** in = entries; *in != nullptr; ++in) {
    if (names_variable(*in, name)) {
      secure_wipe(*in, length_of(*in) * sizeof(Char));
      continue;
    }
    *out++ = *in;
  }
  *out = nullptr;
}

}  // namespace

std::expected<SecretString, EnvError> take_env(const char* name) {
  const std::string_view name_text(name);
  const auto wide_name = to_utf16(name_text);
  if (!wide_name) return std::unexpected(EnvError::NotPresent);

  // Read straight into wiping storage, growing it if the value grew meanwhile. A return of 0
  // means "not found" only with that error: an empty value also reads as 0 characters.
  SecretWide value(64, L'\0');
  std::size_t length = 0;
  while (true) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD got = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(),
                                                static_cast<DWORD>(value.size()));
    if (got == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
      wipe(value);
      return std::unexpected(EnvError::NotPresent);
    }
    if (got < value.size()) {
      length = got;
      break;
    }
    value.resize(got);  // the size needed, its terminating zero included
  }

  SecretString copy;
  copy.reserve(length * 3);  // the longest UTF-8 form: no reallocation while converting
  if (!append_utf8(std::wstring_view(value.data(), length), copy)) {
    wipe(value);
    wipe(copy);
    return std::unexpected(EnvError::NotUnicode);
  }
  wipe(value);

  // The process's environment block: each value is first overwritten in place by a filler of
  // the same length (the system rewrites a value of unchanged length where it stands), then the
  // variable is removed, which moves the following entries down over it. What is left past the
  // block's new end is filler, never a value. A process may be started with the variable given
  // more than once (the first one counts): every entry goes the same way.
  while (true) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD needed = ::GetEnvironmentVariableW(wide_name->c_str(), nullptr, 0);
    if (needed == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) break;
    if (needed > 1) {
      const std::wstring filler(needed - 1, L'0');
      if (!::SetEnvironmentVariableW(wide_name->c_str(), filler.c_str())) std::abort();
    }
    if (!::SetEnvironmentVariableW(wide_name->c_str(), nullptr)) std::abort();
  }

  wipe_runtime_copies(_environ, name_text);
  wipe_runtime_copies(_wenviron, name_text);
  return copy;
}

std::vector<std::string> command_line_arguments(int, char**) {
  // The narrow argv holds the arguments in the ANSI code page, which cannot represent every
  // path; the command line itself is UTF-16 and is split by the system's rules.
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (arguments == nullptr) std::abort();
  std::vector<std::string> out;
  bool valid = true;
  for (int i = 1; i < count && valid; ++i) {
    std::string text;
    valid = append_utf8(std::wstring_view(arguments[i]), text);
    out.push_back(std::move(text));
  }
  ::LocalFree(arguments);
  if (!valid) std::abort();
  return out;
}

bool env_present(const char* name) noexcept {
  const auto wide_name = to_utf16(name);
  if (!wide_name) return false;
  wchar_t probe[1];
  ::SetLastError(ERROR_SUCCESS);
  const DWORD got = ::GetEnvironmentVariableW(wide_name->c_str(), probe, 1);
  return got != 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

}  // namespace tovir::platform
