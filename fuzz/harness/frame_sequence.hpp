#pragma once
// The input of the receive target: frames in order, each as a two-byte big-endian length followed
// by that many bytes. A final length that runs past the end takes what is left.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/secure.hpp"

namespace tovir::fuzz {

/// At most this many frames of one input are received; the rest is ignored.
inline constexpr std::size_t kMaxFramesPerInput = 8;

std::vector<BytesView> split_frames(BytesView input);
void append_frame(Bytes& sequence, BytesView frame);

}  // namespace tovir::fuzz
