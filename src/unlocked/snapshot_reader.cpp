#include "unlocked/snapshot_reader.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>

#include "common/json_reader.hpp"

namespace tovir {

namespace {

using json::Kind;
using json::Reader;

// Key tables in writing order; a member's index is its bit in the mask of keys seen.
constexpr std::array<std::string_view, 22> kSnapshotKeys = {
    "schema",          "protocol",      "handle",     "peer_handle",  "own_public",
    "peer_public",     "peer_verified", "group_id",   "key_package",  "welcome",
    "storage",         "history",       "outbox",     "seen",         "deleted_sent",
    "recovery_seed",   "own_epoch",     "peer_epoch", "peer_changed", "pending_readd",
    "request_pending", "conversations"};
constexpr std::size_t kSnapshotRequiredKeys = 14;  // schema to seen

constexpr std::array<std::string_view, 14> kConversationKeys = {
    "peer",   "public", "verified",     "group_id", "key_package", "welcome", "history",
    "outbox", "seen",   "deleted_sent", "epoch",    "changed",     "readd",   "request"};
constexpr std::size_t kConversationRequiredKeys = 14;

constexpr std::array<std::string_view, 5> kHistoryKeys = {"id", "own", "text", "delivered",
                                                          "archived"};
constexpr std::size_t kHistoryRequiredKeys = 4;

constexpr std::array<std::string_view, 3> kOutboxKeys = {"id", "frame", "receipt"};
constexpr std::size_t kOutboxRequiredKeys = 3;

constexpr std::array<std::string_view, 2> kSeenKeys = {"id", "receipt"};
constexpr std::size_t kSeenRequiredKeys = 1;

constexpr std::uint32_t required_mask(std::size_t count) noexcept {
  return count >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << count) - 1;
}

bool skip_checked(Reader& r);

// Reads one object whose known members are `keys`: `member(index)` reads the value of a known
// key. Unknown keys are skipped (with their values checked for duplicate keys as well); any key
// given twice fails. Returns false (with the reader failed) on any error, or when a key among
// the first `required` of `keys` is missing.
template <class ReadMember>
bool read_object(Reader& r, std::span<const std::string_view> keys, std::size_t required,
                 ReadMember&& member) {
  if (!r.begin_object()) return false;
  std::uint32_t seen = 0;
  std::vector<std::string> unknown;  // only allocated when an unknown key appears
  std::string_view key;
  while (r.next_key(key)) {
    const auto it = std::find(keys.begin(), keys.end(), key);
    if (it == keys.end()) {
      unknown.emplace_back(key);
      if (!skip_checked(r)) return r.fail();
      continue;
    }
    const auto index = static_cast<std::size_t>(it - keys.begin());
    const std::uint32_t bit = std::uint32_t{1} << index;
    if ((seen & bit) != 0) return r.fail();
    seen |= bit;
    if (!member(index)) return r.fail();
  }
  if (r.failed()) return false;
  const std::uint32_t need = required_mask(required);
  if ((seen & need) != need) return r.fail();
  if (unknown.size() > 1) {
    std::sort(unknown.begin(), unknown.end());
    if (std::adjacent_find(unknown.begin(), unknown.end()) != unknown.end()) return r.fail();
  }
  return true;
}

// Skips any value, refusing duplicate keys in the objects inside it.
bool skip_checked(Reader& r) {
  switch (r.peek()) {
    case Kind::Object:
      return read_object(r, {}, 0, [](std::size_t) { return false; });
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

// Reads an array whose elements `element()` reads one at a time.
template <class ReadElement>
bool read_array(Reader& r, ReadElement&& element) {
  if (!r.begin_array()) return false;
  while (r.next_element()) {
    if (!element()) return r.fail();
  }
  return !r.failed();
}

bool read_u32(Reader& r, std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!r.read_u64(v)) return false;
  if (v > std::numeric_limits<std::uint32_t>::max()) return r.fail();
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool read_strings(Reader& r, std::vector<std::string>& out) {
  return read_array(r, [&] { return r.read_string(out.emplace_back()); });
}

bool read_storage(Reader& r, std::vector<StorageEntry>& out) {
  return read_array(r, [&] {
    StorageEntry& entry = out.emplace_back();
    return r.begin_array() && r.next_element() && r.read_bytes(entry.first) && r.next_element() &&
           r.read_bytes(entry.second) && !r.next_element() && !r.failed();
  });
}

bool read_history(Reader& r, std::vector<HistoryEntry>& out) {
  return read_array(r, [&] {
    HistoryEntry& e = out.emplace_back();
    return read_object(r, kHistoryKeys, kHistoryRequiredKeys, [&](std::size_t index) {
      switch (index) {
        case 0:
          return r.read_string(e.id);
        case 1:
          return r.read_bool(e.own);
        case 2:
          return r.read_string(e.text);
        case 3:
          return r.read_bool(e.delivered);
        case 4:
          return r.read_bool(e.archived);
      }
      return false;
    });
  });
}

bool read_outbox(Reader& r, std::vector<OutboxEntry>& out) {
  return read_array(r, [&] {
    OutboxEntry& e = out.emplace_back();
    return read_object(r, kOutboxKeys, kOutboxRequiredKeys, [&](std::size_t index) {
      switch (index) {
        case 0:
          return r.read_string(e.id);
        case 1:
          return r.read_bytes(e.frame);
        case 2:
          return r.read_bool(e.receipt);
      }
      return false;
    });
  });
}

bool read_seen(Reader& r, std::vector<SeenEnvelope>& out) {
  return read_array(r, [&] {
    SeenEnvelope& e = out.emplace_back();
    return read_object(r, kSeenKeys, kSeenRequiredKeys, [&](std::size_t index) {
      switch (index) {
        case 0:
          return r.read_string(e.id);
        case 1:
          if (r.peek() == Kind::Null) return r.read_null();
          return r.read_bytes(e.receipt.emplace());
      }
      return false;
    });
  });
}

bool read_conversations(Reader& r, std::vector<Conversation>& out) {
  return read_array(r, [&] {
    Conversation& c = out.emplace_back();
    return read_object(r, kConversationKeys, kConversationRequiredKeys, [&](std::size_t index) {
      switch (index) {
        case 0:
          return r.read_string(c.peer);
        case 1:
          return r.read_bytes(c.public_key);
        case 2:
          return r.read_bool(c.verified);
        case 3:
          return r.read_bytes(c.group_id);
        case 4:
          return r.read_bytes(c.key_package);
        case 5:
          return r.read_bytes(c.welcome);
        case 6:
          return read_history(r, c.history);
        case 7:
          return read_outbox(r, c.outbox);
        case 8:
          return read_seen(r, c.seen);
        case 9:
          return read_strings(r, c.deleted_sent);
        case 10:
          return r.read_u64(c.epoch);
        case 11:
          return r.read_bool(c.changed);
        case 12:
          return r.read_bool(c.readd);
        case 13:
          return r.read_bool(c.request);
      }
      return false;
    });
  });
}

}  // namespace

Result<Snapshot> read_snapshot(std::string_view json) {
  Reader r(json, kMaxSnapshotDepth);
  Snapshot s;
  const bool ok = read_object(r, kSnapshotKeys, kSnapshotRequiredKeys, [&](std::size_t index) {
    switch (index) {
      case 0:
        return read_u32(r, s.schema);
      case 1:
        return r.read_string(s.protocol);
      case 2:
        return r.read_string(s.handle);
      case 3:
        return r.read_string(s.peer_handle);
      case 4:
        return r.read_bytes(s.own_public);
      case 5:
        return r.read_bytes(s.peer_public);
      case 6:
        return r.read_bool(s.peer_verified);
      case 7:
        return r.read_bytes(s.group_id);
      case 8:
        return r.read_bytes(s.key_package);
      case 9:
        return r.read_bytes(s.welcome);
      case 10:
        return read_storage(r, s.storage);
      case 11:
        return read_history(r, s.history);
      case 12:
        return read_outbox(r, s.outbox);
      case 13:
        return read_seen(r, s.seen);
      case 14:
        return read_strings(r, s.deleted_sent);
      case 15:
        return r.read_string(s.recovery_seed);
      case 16:
        return r.read_u64(s.own_epoch);
      case 17:
        return r.read_u64(s.peer_epoch);
      case 18:
        return r.read_bool(s.peer_changed);
      case 19:
        return r.read_bool(s.pending_readd);
      case 20:
        return r.read_bool(s.request_pending);
      case 21:
        return read_conversations(r, s.conversations);
    }
    return false;
  });
  if (!ok || !r.finish()) return fail(ErrorKind::InvalidVault);
  return s;
}

}  // namespace tovir
