#include "unlocked/handle.hpp"

#include <algorithm>

namespace tovir {

namespace {

constexpr bool is_ascii_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}
constexpr bool is_name_byte(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '_';
}
constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool valid_handle(std::string_view handle) noexcept {
  const std::size_t separator = handle.find(kHandleTagSeparator);
  const std::string_view name = handle.substr(0, separator);
  if (name.size() < kHandleNameMinLength || name.size() > kHandleNameMaxLength ||
      !std::all_of(name.begin(), name.end(), is_name_byte)) {
    return false;
  }
  if (separator == std::string_view::npos) return true;
  // A second '#' is not a digit, so it fails the tag check below.
  const std::string_view tag = handle.substr(separator + 1);
  return tag.size() >= kHandleTagMinLength && tag.size() <= kHandleTagMaxLength &&
         tag.front() != '0' && std::all_of(tag.begin(), tag.end(), is_ascii_digit);
}

bool same_handle_exact(std::string_view a, std::string_view b) noexcept {
  return a == b;
}

bool same_handle_ignoring_case(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::string lower_case_handle(std::string_view handle) {
  std::string out(handle);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

}  // namespace tovir
