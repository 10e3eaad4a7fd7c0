#include "harness/frame_sequence.hpp"

#include <algorithm>

namespace tovir::fuzz {

std::vector<BytesView> split_frames(BytesView input) {
  std::vector<BytesView> frames;
  while (input.size() >= 2 && frames.size() < kMaxFramesPerInput) {
    const std::size_t length = std::size_t{input[0]} << 8 | input[1];
    input = input.subspan(2);
    const std::size_t taken = std::min(length, input.size());
    frames.push_back(input.first(taken));
    input = input.subspan(taken);
  }
  return frames;
}

void append_frame(Bytes& sequence, BytesView frame) {
  const std::size_t length = std::min<std::size_t>(frame.size(), 0xffff);
  sequence.push_back(static_cast<std::uint8_t>(length >> 8));
  sequence.push_back(static_cast<std::uint8_t>(length & 0xff));
  sequence.insert(sequence.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length));
}

}  // namespace tovir::fuzz
