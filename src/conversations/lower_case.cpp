#include "conversations/lower_case.hpp"

#include <unicode/ucasemap.h>

#include <cstdlib>
#include <memory>

namespace tovir::conversations {

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const noexcept { ucasemap_close(map); }
};

UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    // The root case map needs no locale data; failing to open it means ICU itself is unusable.
    if (U_FAILURE(status)) std::abort();
    return std::unique_ptr<UCaseMap, CaseMapCloser>(m);
  }();
  return map.get();
}

}  // namespace

void to_lower_case(std::string_view text, SecretString& out) {
  // Lower-casing grows UTF-8 text by at most a factor of 3/2 (e.g. U+0130 -> "i\u0307");
  // start with room for that and retry with the exact size ICU asks for otherwise.
  out.resize(text.size() + text.size() / 2 + 16);
  while (true) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data(),
                                           static_cast<int32_t>(out.size()), text.data(),
                                           static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      wipe(out);
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) std::abort();  // only invalid arguments, which we never pass
    out.resize(static_cast<std::size_t>(n));
    return;
  }
}

}  // namespace tovir::conversations
