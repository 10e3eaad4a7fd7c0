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
  secure_wipe(value, length);
  if (::unsetenv(name) != 0) std::abort();
  return copy;
}

bool env_present(const char* name) noexcept { return std::getenv(name) != nullptr; }

}  // namespace tovir::platform
