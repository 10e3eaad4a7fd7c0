/*
 * Wipes and compares memory through libsodium, settling degenerate inputs first.
 */
#include "common/secure.hpp"

#include <sodium.h>

namespace tovir {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

bool constant_time_equal(BytesView a, BytesView b) noexcept {
  if (a.size() != b.size()) return false;
  // An empty view may carry a null pointer.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tovir
