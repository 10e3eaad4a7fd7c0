#pragma once
// A small JSON value for responses. Objects keep their members in ascending byte order of the
// names (so every object is written in that order at every depth), and byte strings are a
// dedicated alternative that is written straight out as an array of integers, so a large frame
// never becomes a tree of numbers. Strings are held in wiping storage because response values
// carry message texts and the recovery seed.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json_writer.hpp"
#include "common/secure.hpp"

namespace tovir::json {

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  Value() noexcept = default;  // null

  static Value null() { return Value(); }
  static Value boolean(bool v) { return Value(Storage(std::in_place_type<bool>, v)); }
  static Value number(std::uint64_t v) {
    return Value(Storage(std::in_place_type<std::uint64_t>, v));
  }
  static Value string(std::string_view v) {
    return Value(Storage(std::in_place_type<SecretString>, v));
  }
  static Value string(const char* v) { return string(std::string_view(v)); }
  static Value string(SecretString&& v) {
    return Value(Storage(std::in_place_type<SecretString>, std::move(v)));
  }
  static Value bytes(Bytes v) { return Value(Storage(std::in_place_type<Bytes>, std::move(v))); }
  static Value array(Array v = {}) {
    return Value(Storage(std::in_place_type<Array>, std::move(v)));
  }
  static Value object(Object v = {}) {
    return Value(Storage(std::in_place_type<Object>, std::move(v)));
  }

  bool is_null() const noexcept { return std::holds_alternative<std::monostate>(v_); }
  const bool* as_bool() const noexcept { return std::get_if<bool>(&v_); }
  const std::uint64_t* as_number() const noexcept { return std::get_if<std::uint64_t>(&v_); }
  const SecretString* as_string() const noexcept { return std::get_if<SecretString>(&v_); }
  const Bytes* as_bytes() const noexcept { return std::get_if<Bytes>(&v_); }
  const Array* as_array() const noexcept { return std::get_if<Array>(&v_); }
  Array* as_array() noexcept { return std::get_if<Array>(&v_); }
  const Object* as_object() const noexcept { return std::get_if<Object>(&v_); }
  Object* as_object() noexcept { return std::get_if<Object>(&v_); }

  /// Sets (or replaces) member `name` of an object value.
  Value& set(std::string name, Value v);

  void write(Writer& w) const;
  /// The exact length of this value's compact JSON text.
  std::size_t encoded_size() const noexcept;

 private:
  using Storage = std::variant<std::monostate, bool, std::uint64_t, SecretString, Bytes, Array,
                               Object>;
  explicit Value(Storage s) : v_(std::move(s)) {}
  Storage v_;
};

/// Compact JSON text of `value`, in wiping storage.
SecretString to_json(const Value& value);

}  // namespace tovir::json
