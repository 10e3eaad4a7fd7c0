#pragma once
// Talking to a worker the way a front end does: one connection per request.

#include <cstdint>
#include <string>

namespace tovir::testing {

/// Connects to 127.0.0.1:port; -1 when nothing listens.
int connect_loopback_fd(std::uint16_t port);

/// One raw exchange: connects, sends `bytes` as they are, optionally half-closes, and reads until
/// the worker closes or `timeout_ms` passes. Returns what the worker sent (empty when it closed
/// without a reply); "<connect failed>" when it could not connect.
std::string exchange(std::uint16_t port, const std::string& bytes, bool half_close = false,
                     int timeout_ms = 10000);

/// Bytes as the protocol's JSON array of numbers.
template <class ByteRange>
std::string bytes_json_text(const ByteRange& bytes) {
  std::string out = "[";
  bool first = true;
  for (const auto byte : bytes) {
    if (!first) out += ',';
    first = false;
    out += std::to_string(static_cast<unsigned>(byte));
  }
  return out + "]";
}

}  // namespace tovir::testing
