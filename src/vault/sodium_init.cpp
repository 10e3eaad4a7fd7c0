#include "vault/sodium_init.hpp"

#include <sodium.h>

namespace tovir::vault {

void init_sodium() noexcept {
  // A failed initialisation leaves the reference implementations in place, which still compute
  // the same results; the vault draws its randomness from the platform, not from libsodium.
  [[maybe_unused]] static const int initialised = sodium_init();
}

}  // namespace tovir::vault
