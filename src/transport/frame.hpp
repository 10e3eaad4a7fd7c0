#pragma once
// Frames and frame ids. A frame is one serialized MLSMessage of 1 to 16384 bytes, carried between
// the two parties by the front end; its id is the hex SHA-256 of its bytes, so both ends name it
// the same way and receipts can refer to it.

#include <cstddef>
#include <string>

#include "common/secure.hpp"

namespace tovir::transport {

/// The 64 lower-case hexadecimal characters of SHA-256 over all bytes of `frame`.
std::string frame_id(BytesView frame);

}  // namespace tovir::transport
