#include "mls/codec.hpp"

namespace tovir::mls::tls {

namespace {
template <class T>
bool read_be(Reader& r, T& out) noexcept {
  BytesView bytes;
  if (!r.raw(sizeof(T), bytes)) return false;
  T value = 0;
  for (std::uint8_t b : bytes) value = static_cast<T>((value << 8) | b);
  out = value;
  return true;
}
}  // namespace

bool Reader::u8(std::uint8_t& out) noexcept { return read_be(*this, out); }
bool Reader::u16(std::uint16_t& out) noexcept { return read_be(*this, out); }
bool Reader::u32(std::uint32_t& out) noexcept { return read_be(*this, out); }
bool Reader::u64(std::uint64_t& out) noexcept { return read_be(*this, out); }

bool Reader::varint(std::uint64_t& out) noexcept {
  if (!ok()) return false;
  if (empty()) return fail(Error::Truncated);
  const std::uint8_t first = data_[pos_];
  const unsigned prefix = first >> 6;
  if (prefix == 3) return fail(Error::InvalidLength);
  const std::size_t n = std::size_t{1} << prefix;
  if (remaining() < n) return fail(Error::Truncated);
  std::uint64_t value = first & 0x3f;
  for (std::size_t i = 1; i < n; ++i) value = (value << 8) | data_[pos_ + i];
  // Each form must only be used for values the next shorter form cannot hold.
  if (varint_size(value) != n) return fail(Error::NonMinimalLength);
  pos_ += n;
  out = value;
  return true;
}

bool Reader::raw(std::size_t n, BytesView& out) noexcept {
  if (!ok()) return false;
  if (remaining() < n) return fail(Error::Truncated);
  out = data_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool Reader::opaque(BytesView& out) noexcept {
  std::uint64_t length = 0;
  if (!varint(length)) return false;
  if (length > remaining()) return fail(Error::Truncated);
  return raw(static_cast<std::size_t>(length), out);
}

bool Reader::vector(Reader& contents) noexcept {
  BytesView bytes;
  if (!opaque(bytes)) return false;
  contents = Reader(bytes);
  return true;
}

bool Reader::finish() noexcept {
  if (!ok()) return false;
  if (!empty()) return fail(Error::TrailingData);
  return true;
}

}  // namespace tovir::mls::tls
