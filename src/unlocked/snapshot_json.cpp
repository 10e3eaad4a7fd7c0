#include "unlocked/snapshot_json.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/utf8.hpp"

namespace tovir {

namespace {

using json::Kind;
using json::Reader;
using schema::Key;
using schema::Presence;

// A record is any type with a field list.
template <class T>
concept Record = requires(T& t) { T::fields(t, [](const Key&, auto&) {}); };

// What the reader needs to know of a record's keys: their names in order and which are required.
// A key's index is its bit in the masks of keys seen.
struct KeyTable {
  std::vector<std::string_view> names;
  std::uint64_t required = 0;
};

template <Record R>
const KeyTable& key_table() {
  static const KeyTable table = [] {
    KeyTable t;
    R probe{};
    R::fields(probe, [&](const Key& k, auto&) {
      if (k.presence == Presence::Required) t.required |= std::uint64_t{1} << t.names.size();
      t.names.push_back(k.name);
    });
    return t;
  }();
  return table;
}

// --- Reading ---------------------------------------------------------------------------------------

bool skip_checked(Reader& r);

// Reads the members of one object: `known(key)` returns the index of a known key or -1, and
// `member(index)` reads that key's value. Unknown keys are skipped (their values checked for
// duplicate keys as well); any key given twice fails, and so does a missing required key.
template <class Known, class Member>
bool read_members(Reader& r, const KeyTable& table, Known&& known, Member&& member) {
  if (!r.begin_object()) return false;
  std::uint64_t seen = 0;
  std::vector<std::string> unknown;  // allocated only when an unknown key appears
  std::string_view key;
  while (r.next_key(key)) {
    const int index = known(key);
    if (index < 0) {
      unknown.emplace_back(key);
      if (!skip_checked(r)) return r.reject();
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if ((seen & bit) != 0) return r.reject();
    seen |= bit;
    if (!member(index)) return r.reject();
  }
  if (r.failed()) return false;
  if ((seen & table.required) != table.required) return r.reject();
  if (unknown.size() > 1) {
    std::sort(unknown.begin(), unknown.end());
    if (std::adjacent_find(unknown.begin(), unknown.end()) != unknown.end()) return r.reject();
  }
  return true;
}

// Skips any value, refusing duplicate keys in the objects inside it.
bool skip_checked(Reader& r) {
  static const KeyTable kNoKeys;
  switch (r.peek()) {
    case Kind::Object:
      return read_members(
          r, kNoKeys, [](std::string_view) { return -1; }, [](int) { return false; });
    case Kind::Array:
      if (!r.begin_array()) return false;
      while (r.next_element()) {
        if (!skip_checked(r)) return false;
      }
      return !r.failed();
    default:
      return r.skip_value();
  }
}

bool read_value(Reader& r, std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!r.read_u64(v)) return false;
  if (v > std::numeric_limits<std::uint32_t>::max()) return r.reject();
  out = static_cast<std::uint32_t>(v);
  return true;
}
bool read_value(Reader& r, std::uint64_t& out) { return r.read_u64(out); }
bool read_value(Reader& r, bool& out) { return r.read_bool(out); }
bool read_value(Reader& r, std::string& out) { return r.read_string(out); }
bool read_value(Reader& r, SecretString& out) { return r.read_string(out); }
bool read_value(Reader& r, Bytes& out) { return r.read_bytes(out); }
bool read_value(Reader& r, std::optional<Bytes>& out) {
  if (r.peek() == Kind::Null) return r.read_null();
  return r.read_bytes(out.emplace());
}
// A storage pair: [key, value].
bool read_value(Reader& r, mls::StorageEntry& out) {
  return r.begin_array() && r.next_element() && r.read_bytes(out.key) && r.next_element() &&
         r.read_bytes(out.value) && !r.next_element() && !r.failed();
}
template <Record R>
bool read_value(Reader& r, R& record);
template <class T>
bool read_value(Reader& r, std::vector<T>& out) {
  if (!r.begin_array()) return false;
  while (r.next_element()) {
    if (!read_value(r, out.emplace_back())) return r.reject();
  }
  return !r.failed();
}

template <Record R>
bool read_value(Reader& r, R& record) {
  const KeyTable& table = key_table<R>();
  return read_members(
      r, table,
      [&](std::string_view key) {
        const auto it = std::find(table.names.begin(), table.names.end(), key);
        return it == table.names.end() ? -1 : static_cast<int>(it - table.names.begin());
      },
      [&](int wanted) {
        int index = 0;
        bool ok = false;
        R::fields(record, [&](const Key&, auto& member) {
          if (index++ == wanted) ok = read_value(r, member);
        });
        return ok;
      });
}

// --- Writing ---------------------------------------------------------------------------------------

// Room reserved per value on top of its variable part; generous, so that the buffer is allocated
// once for a typical snapshot. A byte string gets four characters per byte, which the byte-array
// writer uses when it is there.
constexpr std::size_t kPunctuation = 4;  // quotes, colon, comma

std::size_t room(std::uint64_t) { return 20; }
std::size_t room(std::uint32_t) { return 10; }
std::size_t room(bool) { return 5; }
std::size_t room(const std::string& s) { return s.size() + kPunctuation; }
std::size_t room(const SecretString& s) { return s.size() + kPunctuation; }
std::size_t room(const Bytes& b) { return 4 * b.size() + 2; }
std::size_t room(const SecretBytes& b) { return 4 * b.size() + 2; }
std::size_t room(const std::optional<Bytes>& b) { return b ? room(*b) : 4; }
std::size_t room(const mls::StorageEntry& e) { return room(e.key) + room(e.value) + 3; }
template <Record R>
std::size_t room(const R& record);
template <class T>
std::size_t room(const std::vector<T>& list) {
  std::size_t n = 2;
  for (const T& item : list) n += room(item) + 1;
  return n;
}
template <Record R>
std::size_t room(const R& record) {
  std::size_t n = 2;
  R::fields(record, [&](const Key& k, const auto& member) {
    n += k.name.size() + kPunctuation + room(member);
  });
  return n;
}

struct Output {
  json::Writer& w;
  bool utf8 = true;  // false once a string was not valid UTF-8
};

void write_value(Output& o, std::uint64_t v) { o.w.u64(v); }
void write_value(Output& o, std::uint32_t v) { o.w.u64(v); }
void write_value(Output& o, bool v) { o.w.boolean(v); }
void write_value(Output& o, std::string_view v) {
  if (!is_valid_utf8(v)) o.utf8 = false;
  o.w.string(v);
}
void write_value(Output& o, const std::string& v) { write_value(o, std::string_view(v)); }
void write_value(Output& o, const SecretString& v) { write_value(o, std::string_view(v)); }
void write_value(Output& o, const Bytes& v) { o.w.bytes(v); }
void write_value(Output& o, const std::optional<Bytes>& v) {
  if (v) {
    o.w.bytes(*v);
  } else {
    o.w.null();
  }
}
void write_value(Output& o, const mls::StorageEntry& e) {
  o.w.begin_array();
  o.w.bytes(e.key);
  o.w.bytes(e.value);
  o.w.end_array();
}
template <Record R>
void write_value(Output& o, const R& record);
template <class T>
void write_value(Output& o, const std::vector<T>& list) {
  o.w.begin_array();
  for (const T& item : list) write_value(o, item);
  o.w.end_array();
}
template <Record R>
void write_value(Output& o, const R& record) {
  o.w.begin_object();
  R::fields(record, [&](const Key& k, const auto& member) {
    o.w.key(k.name);
    write_value(o, member);
  });
  o.w.end_object();
}

}  // namespace

void upgrade_snapshot(Snapshot& snapshot) noexcept {
  switch (snapshot.schema) {
    case 2:  // the keys schema 3 added were read with their defaults
      snapshot.schema = 3;
      break;
    default:
      break;
  }
  static_assert(kSnapshotSchema == 3, "add the upgrade step from the previous schema");
}

Result<Snapshot> read_snapshot(std::string_view json) {
  Reader r(json, kMaxSnapshotDepth);
  Snapshot s;
  if (!read_value(r, s) || !r.finish()) return fail(ErrorKind::InvalidVault);
  return s;
}

Result<SecretString> write_snapshot(const Snapshot& snapshot) {
  SecretString out;
  out.reserve(room(snapshot));
  json::Writer w(out);
  Output o{w};
  write_value(o, snapshot);
  if (!o.utf8) {
    wipe(out);
    return fail_operation("vault serialization");
  }
  return out;
}

}  // namespace tovir
