#include "platform/env.hpp"

#include <cstdlib>
#include <cstring>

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
  // The variable's entry is "NAME=VALUE"; the value follows the name and its '='. After the
  // variable is removed, the whole entry is overwritten, so that neither its name nor its value
  // shows in the initial environment (/proc/<pid>/environ) any more.
  char* const entry = value - std::strlen(name) - 1;
  if (::unsetenv(name) != 0) std::abort();
  secure_wipe(entry, static_cast<std::size_t>(value - entry) + length);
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
