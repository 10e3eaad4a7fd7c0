#include "unlocked/fingerprint.hpp"

#include "common/hex.hpp"
#include "crypto/sha256.hpp"

namespace tovir {

std::string fingerprint(BytesView public_key) {
  static constexpr std::uint8_t kSeparator[] = {0x00};
  crypto::Sha256 hash;
  hash.update(as_bytes(kIdentityLabel)).update(kSeparator).update(public_key);
  return to_hex(hash.finish());
}

}  // namespace tovir
