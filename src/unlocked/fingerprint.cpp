#include "unlocked/fingerprint.hpp"

#include <sodium.h>

#include <array>

#include "common/hex.hpp"

namespace tovir {

std::string fingerprint(BytesView public_key) {
  static constexpr std::uint8_t kSeparator = 0x00;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(kIdentityLabel.data()),
                            kIdentityLabel.size());
  crypto_hash_sha256_update(&state, &kSeparator, 1);
  crypto_hash_sha256_update(&state, public_key.data(), public_key.size());
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return to_hex(digest);
}

}  // namespace tovir
