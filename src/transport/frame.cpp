#include "transport/frame.hpp"

#include "common/hex.hpp"
#include "crypto/sha256.hpp"

namespace tovir::transport {

std::string frame_id(BytesView frame) { return to_hex(crypto::sha256(frame)); }

}  // namespace tovir::transport
