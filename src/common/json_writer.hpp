#pragma once
// A compact JSON writer (no insignificant white space) that appends to a wiping buffer.
//
// Strings use minimal escaping: quotation mark and reverse solidus are escaped, control characters
// below U+0020 are written as \b \t \n \f \r or as a six-character \u00xx escape with lower-case
// hexadecimal digits; every other character (non-ASCII included) is copied as its UTF-8 bytes.
// The writer inserts commas itself; the caller only opens and closes containers, writes keys and
// values in order. Byte strings are written as arrays of decimal integers without building any
// intermediate representation.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/secure.hpp"

namespace tovir::json {

class Writer {
 public:
  /// Appends to `out` (which is not cleared).
  explicit Writer(SecretString& out) noexcept : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  /// The name of the next member of the current object.
  void key(std::string_view name);

  void string(std::string_view value);
  void u64(std::uint64_t value);
  void boolean(bool value);
  void null();
  /// A byte string as an array of integers 0-255, e.g. [0,17,255].
  void bytes(BytesView value);

  SecretString& out() noexcept { return out_; }

 private:
  void before_value();

  SecretString& out_;
  // One flag per open container: true once it has a first element. A key sets after_key_ so the
  // value that follows gets no comma.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

/// Counts the characters a Writer given the same calls would write, so that a caller can reserve
/// the whole output once (a large response then never reallocates, which would copy it and leave
/// the old buffer to be wiped).
class SizeCounter {
 public:
  void begin_object() { open(); }
  void end_object() noexcept { close(); }
  void begin_array() { open(); }
  void end_array() noexcept { close(); }
  void key(std::string_view name) noexcept;
  void string(std::string_view value) noexcept;
  void u64(std::uint64_t value) noexcept;
  void boolean(bool value) noexcept;
  void null() noexcept;
  void bytes(BytesView value) noexcept;

  std::size_t size() const noexcept { return size_; }

 private:
  void before_value() noexcept;
  void open();
  void close() noexcept;

  std::size_t size_ = 0;
  // As the Writer's: one flag per open container, true once it has a first element.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

/// Appends `value` as a JSON string literal with the escaping described above.
void append_string_literal(SecretString& out, std::string_view value);

/// The exact number of characters Writer::string and Writer::bytes write for a value.
std::size_t encoded_string_size(std::string_view value) noexcept;
std::size_t encoded_bytes_size(BytesView value) noexcept;

}  // namespace tovir::json
