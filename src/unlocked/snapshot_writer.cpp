#include "unlocked/snapshot_writer.hpp"

#include "common/json_writer.hpp"
#include "common/utf8.hpp"

namespace tovir {

namespace {

// Room reserved per record for its keys and punctuation, on top of its variable parts; generous
// so that the buffer is allocated once for a typical snapshot.
constexpr std::size_t kSnapshotOverhead = 512;
constexpr std::size_t kConversationOverhead = 256;
constexpr std::size_t kHistoryOverhead = 64;
constexpr std::size_t kOutboxOverhead = 48;
constexpr std::size_t kSeenOverhead = 40;
constexpr std::size_t kStorageEntryOverhead = 8;
constexpr std::size_t kStringOverhead = 4;

// The byte-array writer temporarily needs four characters per byte plus brackets, so reserving
// that much for every array means it never reallocates (and never leaves a copy of the document
// behind in freed memory).
constexpr std::size_t bytes_room(std::size_t n) noexcept {
  return 4 * n + 2;
}
constexpr std::size_t string_room(std::size_t n) noexcept {
  return n + kStringOverhead;
}

template <class Record>
std::size_t lists_room(const Record& r) {
  std::size_t room = 0;
  for (const HistoryEntry& e : r.history) {
    room += kHistoryOverhead + string_room(e.id.size()) + string_room(e.text.size());
  }
  for (const OutboxEntry& e : r.outbox) {
    room += kOutboxOverhead + string_room(e.id.size()) + bytes_room(e.frame.size());
  }
  for (const SeenEnvelope& e : r.seen) {
    room +=
        kSeenOverhead + string_room(e.id.size()) + (e.receipt ? bytes_room(e.receipt->size()) : 0);
  }
  for (const std::string& id : r.deleted_sent)
    room += string_room(id.size());
  return room;
}

std::size_t estimate_length(const Snapshot& s) {
  std::size_t room = kSnapshotOverhead + s.protocol.size() + s.handle.size() +
                     s.peer_handle.size() + s.recovery_seed.size() +
                     bytes_room(s.own_public.size()) + bytes_room(s.peer_public.size()) +
                     bytes_room(s.group_id.size()) + bytes_room(s.key_package.size()) +
                     bytes_room(s.welcome.size()) + lists_room(s);
  for (const StorageEntry& e : s.storage) {
    room += kStorageEntryOverhead + bytes_room(e.first.size()) + bytes_room(e.second.size());
  }
  for (const Conversation& c : s.conversations) {
    room += kConversationOverhead + c.peer.size() + bytes_room(c.public_key.size()) +
            bytes_room(c.group_id.size()) + bytes_room(c.key_package.size()) +
            bytes_room(c.welcome.size()) + lists_room(c);
  }
  return room;
}

// Every string field must be valid UTF-8, or the document could not be read back.
template <class Record>
bool lists_are_utf8(const Record& r) {
  for (const HistoryEntry& e : r.history) {
    if (!is_valid_utf8(e.id) || !is_valid_utf8(e.text)) return false;
  }
  for (const OutboxEntry& e : r.outbox) {
    if (!is_valid_utf8(e.id)) return false;
  }
  for (const SeenEnvelope& e : r.seen) {
    if (!is_valid_utf8(e.id)) return false;
  }
  for (const std::string& id : r.deleted_sent) {
    if (!is_valid_utf8(id)) return false;
  }
  return true;
}

bool strings_are_utf8(const Snapshot& s) {
  if (!is_valid_utf8(s.protocol) || !is_valid_utf8(s.handle) || !is_valid_utf8(s.peer_handle) ||
      !is_valid_utf8(s.recovery_seed) || !lists_are_utf8(s)) {
    return false;
  }
  for (const Conversation& c : s.conversations) {
    if (!is_valid_utf8(c.peer) || !lists_are_utf8(c)) return false;
  }
  return true;
}

void write_history(json::Writer& w, const std::vector<HistoryEntry>& history) {
  w.begin_array();
  for (const HistoryEntry& e : history) {
    w.begin_object();
    w.key("id");
    w.string(e.id);
    w.key("own");
    w.boolean(e.own);
    w.key("text");
    w.string(e.text);
    w.key("delivered");
    w.boolean(e.delivered);
    w.key("archived");
    w.boolean(e.archived);
    w.end_object();
  }
  w.end_array();
}

void write_outbox(json::Writer& w, const std::vector<OutboxEntry>& outbox) {
  w.begin_array();
  for (const OutboxEntry& e : outbox) {
    w.begin_object();
    w.key("id");
    w.string(e.id);
    w.key("frame");
    w.bytes(e.frame);
    w.key("receipt");
    w.boolean(e.receipt);
    w.end_object();
  }
  w.end_array();
}

void write_seen(json::Writer& w, const std::vector<SeenEnvelope>& seen) {
  w.begin_array();
  for (const SeenEnvelope& e : seen) {
    w.begin_object();
    w.key("id");
    w.string(e.id);
    w.key("receipt");
    if (e.receipt) {
      w.bytes(*e.receipt);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
}

void write_strings(json::Writer& w, const std::vector<std::string>& strings) {
  w.begin_array();
  for (const std::string& s : strings)
    w.string(s);
  w.end_array();
}

void write_conversation(json::Writer& w, const Conversation& c) {
  w.begin_object();
  w.key("peer");
  w.string(c.peer);
  w.key("public");
  w.bytes(c.public_key);
  w.key("verified");
  w.boolean(c.verified);
  w.key("group_id");
  w.bytes(c.group_id);
  w.key("key_package");
  w.bytes(c.key_package);
  w.key("welcome");
  w.bytes(c.welcome);
  w.key("history");
  write_history(w, c.history);
  w.key("outbox");
  write_outbox(w, c.outbox);
  w.key("seen");
  write_seen(w, c.seen);
  w.key("deleted_sent");
  write_strings(w, c.deleted_sent);
  w.key("epoch");
  w.u64(c.epoch);
  w.key("changed");
  w.boolean(c.changed);
  w.key("readd");
  w.boolean(c.readd);
  w.key("request");
  w.boolean(c.request);
  w.end_object();
}

}  // namespace

Result<SecretString> write_snapshot(const Snapshot& s) {
  if (!strings_are_utf8(s)) return fail_operation("vault serialization");
  SecretString out;
  out.reserve(estimate_length(s));
  json::Writer w(out);
  w.begin_object();
  w.key("schema");
  w.u64(s.schema);
  w.key("protocol");
  w.string(s.protocol);
  w.key("handle");
  w.string(s.handle);
  w.key("peer_handle");
  w.string(s.peer_handle);
  w.key("own_public");
  w.bytes(s.own_public);
  w.key("peer_public");
  w.bytes(s.peer_public);
  w.key("peer_verified");
  w.boolean(s.peer_verified);
  w.key("group_id");
  w.bytes(s.group_id);
  w.key("key_package");
  w.bytes(s.key_package);
  w.key("welcome");
  w.bytes(s.welcome);
  w.key("storage");
  w.begin_array();
  for (const StorageEntry& e : s.storage) {
    w.begin_array();
    w.bytes(e.first);
    w.bytes(e.second);
    w.end_array();
  }
  w.end_array();
  w.key("history");
  write_history(w, s.history);
  w.key("outbox");
  write_outbox(w, s.outbox);
  w.key("seen");
  write_seen(w, s.seen);
  w.key("deleted_sent");
  write_strings(w, s.deleted_sent);
  w.key("recovery_seed");
  w.string(s.recovery_seed);
  w.key("own_epoch");
  w.u64(s.own_epoch);
  w.key("peer_epoch");
  w.u64(s.peer_epoch);
  w.key("peer_changed");
  w.boolean(s.peer_changed);
  w.key("pending_readd");
  w.boolean(s.pending_readd);
  w.key("request_pending");
  w.boolean(s.request_pending);
  w.key("conversations");
  w.begin_array();
  for (const Conversation& c : s.conversations)
    write_conversation(w, c);
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace tovir
