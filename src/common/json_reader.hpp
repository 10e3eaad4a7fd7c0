#pragma once
// A strict, pull-style JSON reader (RFC 8259) that never copies string contents anywhere but
// into the caller's own buffers, so secrets read from a request line or a decrypted snapshot end
// up only in wiping containers.
//
// Strictness: the whole input must be valid UTF-8 (checked inside strings; outside strings only
// ASCII grammar characters are allowed), escapes must be well formed (a \u escape of a lone
// surrogate is refused), numbers follow the JSON grammar exactly, white space is only space, tab,
// carriage return and line feed, and nesting deeper than the reader's maximum depth is refused.
//
// Usage: call the method that matches the value you expect next. Any mismatch or malformed input
// puts the reader into a sticky failed state; every later call returns false. Callers decide what
// a document means (required keys, duplicates, unknown keys) and call `finish()` at the end.
//
//   json::Reader r(text);
//   std::string_view key;
//   if (!r.begin_object()) return bad();
//   while (r.next_key(key)) {
//     if (key == "schema") { if (!r.read_u64(schema)) return bad(); }
//     else if (!r.skip_value()) return bad();
//   }
//   if (r.failed() || !r.finish()) return bad();

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/secure.hpp"

namespace tovir::json {

enum class Kind : std::uint8_t { Object, Array, String, Number, True, False, Null, Invalid };

class Reader {
 public:
  static constexpr std::size_t kDefaultMaxDepth = 128;

  /// `text` must outlive the reader. `max_depth` is the deepest nesting of objects and arrays
  /// that is accepted (the outermost container is depth 1).
  explicit Reader(std::string_view text, std::size_t max_depth = kDefaultMaxDepth) noexcept;
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool failed() const noexcept { return failed_; }
  /// Marks the input as unacceptable (for errors the caller detects, e.g. a duplicate key).
  bool reject() noexcept;

  /// The kind of the next value, after white space; Invalid at the end of input or on a byte that
  /// cannot start a value. Does not consume anything.
  Kind peek() noexcept;

  /// Consumes '{'. Then call next_key() until it returns false.
  bool begin_object() noexcept;
  /// Moves to the next member of the current object. Returns true with `key` set (the decoded
  /// name; valid until the next call on this reader) when a member follows; the member's value
  /// must then be read or skipped. Returns false when the object ends ('}' consumed) or on
  /// malformed input (then failed() is true).
  bool next_key(std::string_view& key) noexcept;

  /// Consumes '['. Then call next_element() before each element until it returns false.
  bool begin_array() noexcept;
  /// True when another element follows (read it next); false at ']' (consumed) or on error.
  bool next_element() noexcept;

  /// A string value, decoded (escapes resolved), replacing `out`'s contents.
  bool read_string(std::string& out);
  bool read_string(SecretString& out);
  /// A non-negative integer without fraction or exponent, at most 2^64 - 1. "-0", "1.0" and
  /// "1e2" are refused.
  bool read_u64(std::uint64_t& out) noexcept;
  bool read_bool(bool& out) noexcept;
  bool read_null() noexcept;
  /// An array of integers 0 to 255 (the byte-string form), replacing `out`'s contents.
  bool read_bytes(Bytes& out);
  bool read_bytes(SecretBytes& out);
  /// Validates and skips any one value.
  bool skip_value() noexcept;

  /// The byte offset of the next unread character (after peek(), the start of the next value).
  /// With skip_value() this lets a caller capture the raw text of a value and decode it later.
  std::size_t offset() const noexcept { return pos_; }

  /// True when only white space remains; the reader must not have failed.
  bool finish() noexcept;

 private:
  template <class S>
  bool read_string_into(S& out);
  template <class B>
  bool read_bytes_into(B& out);
  bool scan_string(bool keep, SecretString* out, std::string* plain) noexcept;
  bool scan_number(bool* is_u64, std::uint64_t* value) noexcept;
  bool enter() noexcept;
  void skip_ws() noexcept;
  bool expect_literal(std::string_view word) noexcept;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t max_depth_;
  bool failed_ = false;
  bool need_comma_ = false;  // inside a container, after the first member/element
  SecretString key_scratch_;
};

}  // namespace tovir::json
