#include "platform/env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"

namespace tovir::platform {

std::expected<SecretString, EnvError> take_env(const char* name) {
  char* value = std::getenv(name);
  if (value == nullptr) return std::unexpected(EnvError::NotPresent);
  const std::size_t length = std::strlen(value);
  if (!is_valid_utf8(std::string_view(value, length))) {
    return std::unexpected(EnvError::NotUnicode);
  }
  SecretString copy(value, length);
  // Each entry of the variable is "NAME=VALUE", and a process may be started with the variable
  // given more than once (the first one counts). After the variable is removed, every one of its
  // entries is overwritten, so that neither its name nor any of its values shows in the initial
  // environment (/proc/<pid>/environ) any more.
  const std::string_view prefix_name(name);
  std::vector<char*> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.size() > prefix_name.size() && entry.starts_with(prefix_name) &&
        entry[prefix_name.size()] == '=') {
      entries.push_back(*e);
    }
  }
  while (std::getenv(name) != nullptr) {
    if (::unsetenv(name) != 0) std::abort();
  }
  for (char* entry : entries) secure_wipe(entry, std::strlen(entry));
  return copy;
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) {
    if (!is_valid_utf8(argv[i])) std::abort();
    out.emplace_back(argv[i]);
  }
  return out;
}

bool env_present(const char* name) noexcept { return std::getenv(name) != nullptr; }

}  // namespace tovir::platform
