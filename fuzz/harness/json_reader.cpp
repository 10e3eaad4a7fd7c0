// The JSON reader: a generic walk over any document that uses every typed read, with the
// properties a strict reader must have.

#include <charconv>
#include <string>

#include "common/json_reader.hpp"
#include "common/utf8.hpp"
#include "harness/fixture.hpp"
#include "harness/targets.hpp"

namespace tovir::fuzz {

namespace {

using json::Kind;

// Walks one value. Numbers are read with read_u64 or skipped, arrays read as byte strings or
// walked element by element, strings read into plain or wiping strings, chosen by the value's
// offset so that every form is tried somewhere in a document.
bool walk(json::Reader& r, std::string_view text) {
  const Kind kind = r.peek();
  const std::size_t start = r.offset();
  const bool odd = start % 2 == 1;
  switch (kind) {
    case Kind::Object: {
      if (!r.begin_object()) return false;
      std::string_view key;
      while (r.next_key(key)) {
        check(is_valid_utf8(key), "a decoded key is not valid UTF-8");
        if (!walk(r, text)) return false;
      }
      return !r.failed();
    }
    case Kind::Array: {
      if (odd) {
        Bytes bytes;
        if (!r.read_bytes(bytes)) return false;
        check(r.offset() > start, "reading a byte string consumed nothing");
        return true;
      }
      if (!r.begin_array()) return false;
      while (r.next_element()) {
        if (!walk(r, text)) return false;
      }
      return !r.failed();
    }
    case Kind::String: {
      if (odd) {
        SecretString s;
        if (!r.read_string(s)) return false;
        check(is_valid_utf8(s), "a decoded string is not valid UTF-8");
      } else {
        std::string s;
        if (!r.read_string(s)) return false;
        check(is_valid_utf8(s), "a decoded string is not valid UTF-8");
      }
      return true;
    }
    case Kind::Number: {
      if (!odd) return r.skip_value();
      std::uint64_t value = 0;
      if (!r.read_u64(value)) return false;
      // An accepted count is written exactly as the shortest decimal form of its value.
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
      check(text.substr(start, r.offset() - start) == std::string_view(digits, end),
            "read_u64 accepted a number that is not its value's plain decimal form");
      return true;
    }
    case Kind::True:
    case Kind::False: {
      bool value = false;
      if (!r.read_bool(value)) return false;
      check(value == (kind == Kind::True), "read_bool disagrees with peek");
      return true;
    }
    case Kind::Null:
      return r.read_null();
    case Kind::Invalid:
      return r.reject();
  }
  return r.reject();
}

}  // namespace

int fuzz_json_reader(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  json::Reader walker(text);
  const bool walked = walk(walker, text) && walker.finish();
  check(!walked || !walker.failed(), "a walk succeeded on a failed reader");

  json::Reader skipper(text);
  const bool skipped = skipper.skip_value() && skipper.finish();
  // The typed reads accept a subset of what skipping accepts (a number need not be a count, an
  // array need not be bytes), never more.
  check(!walked || skipped, "a document the typed reads accept is refused by skip_value");

  // Sticky failure: once failed, nothing succeeds.
  if (skipper.failed()) {
    std::string_view key;
    check(!skipper.begin_object() && !skipper.begin_array() && !skipper.next_key(key) &&
              !skipper.next_element() && !skipper.skip_value() && !skipper.finish(),
          "a failed reader accepted a call");
  }

  // A shallow depth limit refuses what it must and never crashes.
  json::Reader shallow(text, 2);
  (void)(shallow.skip_value() && shallow.finish());
  return 0;
}

}  // namespace tovir::fuzz
