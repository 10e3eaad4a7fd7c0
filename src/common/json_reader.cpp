#include "common/json_reader.hpp"

#include "common/byte_words.hpp"
#include "common/utf8.hpp"

namespace tovir::json {

namespace {

constexpr bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when none of the eight bytes at `p` needs attention inside a string: no quotation mark,
// no reverse solidus, no control character and no byte of a multi-byte sequence.
bool plain_ascii_word(const unsigned char* p) noexcept {
  const std::uint64_t v = words::load(p);
  return (words::non_ascii(v) | words::json_special(v)) == 0;
}

template <class S>
void append_utf8(S& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

Reader::Reader(std::string_view text, std::size_t max_depth) noexcept
    : text_(text), max_depth_(max_depth) {}

Reader::~Reader() { wipe(key_scratch_); }

bool Reader::reject() noexcept {
  failed_ = true;
  return false;
}

void Reader::skip_ws() noexcept {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

Kind Reader::peek() noexcept {
  if (failed_) return Kind::Invalid;
  skip_ws();
  if (pos_ >= text_.size()) return Kind::Invalid;
  switch (text_[pos_]) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't': return Kind::True;
    case 'f': return Kind::False;
    case 'n': return Kind::Null;
    default: return (text_[pos_] == '-' || is_digit(text_[pos_])) ? Kind::Number : Kind::Invalid;
  }
}

bool Reader::enter() noexcept {
  if (depth_ >= max_depth_) return reject();
  ++depth_;
  return true;
}

bool Reader::begin_object() noexcept {
  if (peek() != Kind::Object || !enter()) return reject();
  ++pos_;
  need_comma_ = false;
  return true;
}

bool Reader::begin_array() noexcept {
  if (peek() != Kind::Array || !enter()) return reject();
  ++pos_;
  need_comma_ = false;
  return true;
}

// need_comma_ is true after any value has been consumed; begin_* clear it. Since a value always
// precedes the next key or element except right after the opening bracket, the flag needs no
// stack: after a nested container closes, the container itself counts as the consumed value.
bool Reader::next_key(std::string_view& key) noexcept {
  if (failed_) return false;
  skip_ws();
  if (pos_ >= text_.size()) return reject();
  if (text_[pos_] == '}') {
    ++pos_;
    --depth_;
    need_comma_ = true;
    return false;
  }
  if (need_comma_) {
    if (text_[pos_] != ',') return reject();
    ++pos_;
    skip_ws();
  }
  if (pos_ >= text_.size() || text_[pos_] != '"') return reject();
  const std::size_t start = pos_ + 1;
  bool escaped = false;
  {
    // Scan once to learn whether the key has escapes; most keys do not, and then the key is a
    // view into the input.
    std::size_t p = start;
    while (p < text_.size() && text_[p] != '"') {
      if (text_[p] == '\\') {
        escaped = true;
        break;
      }
      ++p;
    }
  }
  if (escaped) {
    if (!scan_string(true, &key_scratch_, nullptr)) return false;
    key = key_scratch_;
  } else {
    if (!scan_string(false, nullptr, nullptr)) return false;
    key = text_.substr(start, pos_ - 1 - start);
  }
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != ':') return reject();
  ++pos_;
  need_comma_ = false;
  return true;
}

bool Reader::next_element() noexcept {
  if (failed_) return false;
  skip_ws();
  if (pos_ >= text_.size()) return reject();
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    need_comma_ = true;
    return false;
  }
  if (need_comma_) {
    if (text_[pos_] != ',') return reject();
    ++pos_;
  }
  need_comma_ = false;
  return true;
}

// Scans the string literal at pos_ (which must be '"'). When `keep`, the decoded contents go to
// `out` (or `plain`). Leaves pos_ after the closing quote and marks a consumed value.
bool Reader::scan_string(bool keep, SecretString* out, std::string* plain) noexcept {
  if (pos_ >= text_.size() || text_[pos_] != '"') return reject();
  ++pos_;
  if (keep) {
    if (out) out->clear();
    if (plain) plain->clear();
  }
  const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t n = text_.size();
  std::size_t run = pos_;  // start of the current run of bytes copied verbatim
  auto flush = [&](std::size_t end) {
    if (!keep || end == run) return;
    if (out) out->append(text_.data() + run, end - run);
    if (plain) plain->append(text_.data() + run, end - run);
  };
  auto put = [&](std::uint32_t cp) {
    if (!keep) return;
    if (out) append_utf8(*out, cp);
    if (plain) append_utf8(*plain, cp);
  };
  while (pos_ < n) {
    // Long runs of plain ASCII (no quote, backslash, control or non-ASCII byte) are skipped eight
    // bytes at a time.
    while (pos_ + 8 <= n && plain_ascii_word(s + pos_)) pos_ += 8;
    if (pos_ >= n) break;
    const unsigned char c = s[pos_];
    if (c == '"') {
      flush(pos_);
      ++pos_;
      need_comma_ = true;
      return true;
    }
    if (c < 0x20) return reject();
    if (c < 0x80 && c != '\\') {
      ++pos_;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(s + pos_, n - pos_);
      if (len == 0) return reject();
      pos_ += len;
      continue;
    }
    // Escape sequence.
    flush(pos_);
    if (pos_ + 1 >= n) return reject();
    const char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"': put('"'); break;
      case '\\': put('\\'); break;
      case '/': put('/'); break;
      case 'b': put('\b'); break;
      case 'f': put('\f'); break;
      case 'n': put('\n'); break;
      case 'r': put('\r'); break;
      case 't': put('\t'); break;
      case 'u': {
        auto hex4 = [&](std::uint32_t& v) {
          if (pos_ + 4 > n) return false;
          v = 0;
          for (int i = 0; i < 4; ++i) {
            const int d = hex_value(text_[pos_ + static_cast<std::size_t>(i)]);
            if (d < 0) return false;
            v = v << 4 | static_cast<std::uint32_t>(d);
          }
          pos_ += 4;
          return true;
        };
        std::uint32_t cp = 0;
        if (!hex4(cp)) return reject();
        if (cp >= 0xDC00 && cp <= 0xDFFF) return reject();  // lone low surrogate
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (pos_ + 2 > n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return reject();
          pos_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return reject();
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        put(cp);
        break;
      }
      default: return reject();
    }
    run = pos_;
  }
  return reject();  // unterminated
}

template <class S>
bool Reader::read_string_into(S& out) {
  if (peek() != Kind::String) return reject();
  if constexpr (std::is_same_v<S, SecretString>) {
    return scan_string(true, &out, nullptr);
  } else {
    return scan_string(true, nullptr, &out);
  }
}

bool Reader::read_string(std::string& out) { return read_string_into(out); }
bool Reader::read_string(SecretString& out) { return read_string_into(out); }

// Scans a number per the JSON grammar. *is_u64 tells whether it is a plain non-negative integer
// that fits 64 bits (then *value holds it).
bool Reader::scan_number(bool* is_u64, std::uint64_t* value) noexcept {
  const std::size_t n = text_.size();
  bool plain = true;
  std::uint64_t v = 0;
  if (pos_ < n && text_[pos_] == '-') {
    plain = false;
    ++pos_;
  }
  if (pos_ >= n || !is_digit(text_[pos_])) return reject();
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < n && is_digit(text_[pos_])) {
      const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (v > (UINT64_MAX - d) / 10) plain = false;
      v = v * 10 + d;
      ++pos_;
    }
  }
  if (pos_ < n && text_[pos_] == '.') {
    plain = false;
    ++pos_;
    if (pos_ >= n || !is_digit(text_[pos_])) return reject();
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    plain = false;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n || !is_digit(text_[pos_])) return reject();
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  need_comma_ = true;
  if (is_u64) *is_u64 = plain;
  if (value) *value = v;
  return true;
}

bool Reader::read_u64(std::uint64_t& out) noexcept {
  if (peek() != Kind::Number) return reject();
  bool plain = false;
  std::uint64_t v = 0;
  if (!scan_number(&plain, &v)) return false;
  if (!plain) return reject();
  out = v;
  return true;
}

bool Reader::expect_literal(std::string_view word) noexcept {
  if (text_.substr(pos_, word.size()) != word) return reject();
  pos_ += word.size();
  need_comma_ = true;
  return true;
}

bool Reader::read_bool(bool& out) noexcept {
  switch (peek()) {
    case Kind::True: out = true; return expect_literal("true");
    case Kind::False: out = false; return expect_literal("false");
    default: return reject();
  }
}

bool Reader::read_null() noexcept {
  if (peek() != Kind::Null) return reject();
  return expect_literal("null");
}

template <class B>
bool Reader::read_bytes_into(B& out) {
  if (peek() != Kind::Array || !enter()) return reject();
  ++pos_;
  out.clear();
  const std::size_t n = text_.size();
  skip_ws();
  if (pos_ < n && text_[pos_] == ']') {
    ++pos_;
    --depth_;
    need_comma_ = true;
    return true;
  }
  while (true) {
    skip_ws();
    // An element: 0, or 1-3 digits without a leading zero, value <= 255, not followed by a
    // fraction or exponent.
    if (pos_ >= n || !is_digit(text_[pos_])) return reject();
    unsigned v = static_cast<unsigned>(text_[pos_] - '0');
    ++pos_;
    if (v != 0) {
      int digits = 1;
      while (pos_ < n && is_digit(text_[pos_])) {
        if (++digits > 3) return reject();
        v = v * 10 + static_cast<unsigned>(text_[pos_] - '0');
        ++pos_;
      }
      if (v > 255) return reject();
    } else if (pos_ < n && is_digit(text_[pos_])) {
      return reject();
    }
    if (pos_ < n && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
      return reject();
    }
    out.push_back(static_cast<std::uint8_t>(v));
    skip_ws();
    if (pos_ >= n) return reject();
    if (text_[pos_] == ',') {
      ++pos_;
      continue;
    }
    if (text_[pos_] == ']') {
      ++pos_;
      --depth_;
      need_comma_ = true;
      return true;
    }
    return reject();
  }
}

bool Reader::read_bytes(Bytes& out) { return read_bytes_into(out); }
bool Reader::read_bytes(SecretBytes& out) { return read_bytes_into(out); }

bool Reader::skip_value() noexcept {
  switch (peek()) {
    case Kind::Object: {
      if (!begin_object()) return false;
      std::string_view key;
      while (next_key(key)) {
        if (!skip_value()) return false;
      }
      return !failed_;
    }
    case Kind::Array: {
      if (!begin_array()) return false;
      while (next_element()) {
        if (!skip_value()) return false;
      }
      return !failed_;
    }
    case Kind::String: return scan_string(false, nullptr, nullptr);
    case Kind::Number: return scan_number(nullptr, nullptr);
    case Kind::True: return expect_literal("true");
    case Kind::False: return expect_literal("false");
    case Kind::Null: return expect_literal("null");
    case Kind::Invalid: return reject();
  }
  return reject();
}

bool Reader::finish() noexcept {
  if (failed_ || depth_ != 0) return reject();
  skip_ws();
  if (pos_ != text_.size()) return reject();
  return true;
}

}  // namespace tovir::json
