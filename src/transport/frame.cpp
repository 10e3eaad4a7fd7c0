#include "transport/frame.hpp"

#include <sodium.h>

#include "common/hex.hpp"

namespace tovir::transport {

std::string frame_id(BytesView frame) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, frame.data(), frame.size());
  return to_hex(digest);
}

}  // namespace tovir::transport
