#include "common/json_writer.hpp"

#include <array>
#include <cstring>

#include "common/byte_words.hpp"

namespace tovir::json {

namespace {

// "0," ... "255," as text, so a byte string is written with one table lookup per byte.
struct ByteDigits {
  std::array<std::array<char, 4>, 256> text{};
  std::array<std::uint8_t, 256> length{};
  constexpr ByteDigits() {
    for (unsigned v = 0; v < 256; ++v) {
      unsigned n = 0;
      if (v >= 100) text[v][n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) text[v][n++] = static_cast<char>('0' + v / 10 % 10);
      text[v][n++] = static_cast<char>('0' + v % 10);
      text[v][n++] = ',';
      length[v] = static_cast<std::uint8_t>(n);
    }
  }
};
constexpr ByteDigits kByteDigits;

// Which bytes need escaping: 0 none, otherwise the character after the backslash ('u' for the
// six-character form).
struct EscapeTable {
  std::array<char, 256> code{};
  constexpr EscapeTable() {
    for (unsigned c = 0; c < 0x20; ++c) code[c] = 'u';
    code['\b'] = 'b';
    code['\t'] = 't';
    code['\n'] = 'n';
    code['\f'] = 'f';
    code['\r'] = 'r';
    code['"'] = '"';
    code['\\'] = '\\';
  }
};
constexpr EscapeTable kEscapes;

// True when none of the eight bytes at `p` needs escaping (bytes of multi-byte characters are
// copied as they are).
bool nothing_to_escape(const char* p) noexcept { return words::json_special(words::load(p)) == 0; }

}  // namespace

void append_string_literal(SecretString& out, std::string_view value) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    while (i + 8 <= value.size() && nothing_to_escape(value.data() + i)) i += 8;
    if (i >= value.size()) break;
    const char code = kEscapes.code[static_cast<unsigned char>(value[i])];
    if (code == 0) continue;
    out.append(value.data() + run, i - run);
    out.push_back('\\');
    out.push_back(code);
    if (code == 'u') {
      constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(value[i]);
      out.append("00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
    run = i + 1;
  }
  out.append(value.data() + run, value.size() - run);
  out.push_back('"');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
  }
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
}

void Writer::end_object() {
  out_.push_back('}');
  has_items_.pop_back();
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
}

void Writer::end_array() {
  out_.push_back(']');
  has_items_.pop_back();
}

void Writer::key(std::string_view name) {
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  append_string_literal(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::string(std::string_view value) {
  before_value();
  append_string_literal(out_, value);
}

void Writer::u64(std::uint64_t value) {
  before_value();
  char buf[20];
  std::size_t n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out_.push_back(buf[--n]);
}

void Writer::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::bytes(BytesView value) {
  before_value();
  // The digits are written straight into the string's storage (no zero-fill first), and only
  // what was written is kept. Room for four characters per byte plus the brackets is asked for
  // when the reserved capacity has it; otherwise exactly the encoded length, so that output
  // reserved to its exact size (encoded_bytes_size) is never moved to a bigger buffer.
  const std::size_t start = out_.size();
  std::size_t room = 2 + value.size() * 4;
  if (out_.capacity() - start < room) room = encoded_bytes_size(value);
  out_.resize_and_overwrite(start + room, [&](char* data, std::size_t) {
    char* p = data + start;
    char* const end = data + start + room;
    *p++ = '[';
    // Four characters are copied per element while that much room is left (the table entry is
    // four characters long, its tail unused); the last elements of an exactly sized output are
    // copied by their own length, so nothing is written past the reservation.
    std::size_t i = 0;
    for (; i < value.size() && end - p >= 5; ++i) {
      std::memcpy(p, kByteDigits.text[value[i]].data(), 4);
      p += kByteDigits.length[value[i]];
    }
    for (; i < value.size(); ++i) {
      std::memcpy(p, kByteDigits.text[value[i]].data(), kByteDigits.length[value[i]]);
      p += kByteDigits.length[value[i]];
    }
    if (!value.empty()) --p;  // drop the last comma
    *p++ = ']';
    return static_cast<std::size_t>(p - data);
  });
}

void SizeCounter::before_value() noexcept {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) ++size_;
    has_items_.back() = true;
  }
}

void SizeCounter::open() {
  before_value();
  ++size_;
  has_items_.push_back(false);
}

void SizeCounter::close() noexcept {
  ++size_;
  has_items_.pop_back();
}

void SizeCounter::key(std::string_view name) noexcept {
  if (has_items_.back()) ++size_;
  has_items_.back() = true;
  size_ += encoded_string_size(name) + 1;
  after_key_ = true;
}

void SizeCounter::string(std::string_view value) noexcept {
  before_value();
  size_ += encoded_string_size(value);
}

void SizeCounter::u64(std::uint64_t value) noexcept {
  before_value();
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  size_ += digits;
}

void SizeCounter::boolean(bool value) noexcept {
  before_value();
  size_ += value ? 4 : 5;
}

void SizeCounter::null() noexcept {
  before_value();
  size_ += 4;
}

void SizeCounter::bytes(BytesView value) noexcept {
  before_value();
  size_ += encoded_bytes_size(value);
}

std::size_t encoded_bytes_size(BytesView value) noexcept {
  std::size_t n = 2;  // brackets
  for (std::uint8_t b : value) n += kByteDigits.length[b];
  return value.empty() ? n : n - 1;  // no comma after the last element
}

std::size_t encoded_string_size(std::string_view value) noexcept {
  std::size_t n = 2;  // quotes
  for (char c : value) {
    const char code = kEscapes.code[static_cast<unsigned char>(c)];
    n += code == 0 ? 1 : (code == 'u' ? 6 : 2);
  }
  return n;
}

}  // namespace tovir::json
