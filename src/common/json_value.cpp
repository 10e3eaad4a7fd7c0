/*
 * Turns a tree of values into compact JSON text in two passes that have to agree. encoded_size
 * adds up the length so that to_json can reserve it, then write sends the same tree through a
 * Writer. Both recurse through arrays and objects, so a change to the output format must reach
 * both.
 */
#include "common/json_value.hpp"

namespace tovir::json {

// Throws std::bad_variant_access unless this value holds an object. The returned reference
// survives later insertions, since map nodes do not move.
Value& Value::set(std::string name, Value v) {
  auto& members = std::get<Object>(v_);
  return members.insert_or_assign(std::move(name), std::move(v)).first->second;
}

void Value::write(Writer& w) const {
  struct Visit {
    Writer& w;
    void operator()(std::monostate) const { w.null(); }
    void operator()(bool b) const { w.boolean(b); }
    void operator()(std::uint64_t n) const { w.u64(n); }
    void operator()(const SecretString& s) const { w.string(s); }
    void operator()(const Bytes& b) const { w.bytes(b); }
    void operator()(const Array& a) const {
      w.begin_array();
      for (const Value& v : a) v.write(w);
      w.end_array();
    }
    void operator()(const Object& o) const {
      w.begin_object();
      for (const auto& [name, v] : o) {
        w.key(name);
        v.write(w);
      }
      w.end_object();
    }
  };
  std::visit(Visit{w}, v_);
}

std::size_t Value::encoded_size() const noexcept {
  struct Visit {
    std::size_t operator()(std::monostate) const { return 4; }
    std::size_t operator()(bool b) const { return b ? 4 : 5; }
    std::size_t operator()(std::uint64_t n) const {
      std::size_t digits = 1;
      while (n >= 10) {
        n /= 10;
        ++digits;
      }
      return digits;
    }
    std::size_t operator()(const SecretString& s) const { return encoded_string_size(s); }
    std::size_t operator()(const Bytes& b) const { return encoded_bytes_size(b); }
    std::size_t operator()(const Array& a) const {
      // Brackets plus the commas between elements: three elements give 2 + 2 = 4. The empty check
      // keeps size() - 1 from wrapping around.
      std::size_t n = 2 + (a.empty() ? 0 : a.size() - 1);
      for (const Value& v : a) n += v.encoded_size();
      return n;
    }
    std::size_t operator()(const Object& o) const {
      std::size_t n = 2 + (o.empty() ? 0 : o.size() - 1);
      // The 1 is the colon: {"a":7} counts 2 + 3 + 1 + 1 = 7.
      for (const auto& [name, v] : o) n += encoded_string_size(name) + 1 + v.encoded_size();
      return n;
    }
  };
  return std::visit(Visit{}, v_);
}

SecretString to_json(const Value& value) {
  SecretString out;
  out.reserve(value.encoded_size());
  Writer w(out);
  value.write(w);
  return out;
}

}  // namespace tovir::json
