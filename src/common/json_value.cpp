#include "common/json_value.hpp"

namespace tovir::json {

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

SecretString to_json(const Value& value) {
  SecretString out;
  Writer w(out);
  value.write(w);
  return out;
}

}  // namespace tovir::json
