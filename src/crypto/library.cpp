#include "crypto/library.hpp"

#include <sodium.h>

namespace tovir::crypto {

void init_libraries() noexcept {
  // A failed initialisation leaves the reference implementations in place, which compute the
  // same results; randomness comes from the platform layer, not from libsodium.
  [[maybe_unused]] static const int initialised = sodium_init();
}

}  // namespace tovir::crypto
