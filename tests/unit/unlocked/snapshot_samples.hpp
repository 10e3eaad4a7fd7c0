#pragma once
// Snapshots for the tests: a valid one that uses every field, and error printing.

#include <ostream>
#include <string>

#include "common/core_error.hpp"
#include "unlocked/snapshot.hpp"
#include "mls/version.hpp"

namespace tovir {

inline void PrintTo(const CoreError& e, std::ostream* os) {
  *os << e.to_text();
}

namespace testing {

inline Bytes bytes_of(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values)
    out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

inline HistoryEntry history_entry(std::string id, bool own, std::string_view text) {
  HistoryEntry e;
  e.id = std::move(id);
  e.own = own;
  e.text = SecretString(text);
  e.delivered = !own;
  return e;
}

/// A parked conversation that is paired (has a group).
inline Conversation paired_conversation(std::string peer) {
  Conversation c;
  c.peer = std::move(peer);
  c.public_key = bytes_of({31, 32, 33});
  c.verified = true;
  c.group_id = bytes_of({90, 91});
  c.key_package = bytes_of({5, 6});
  c.epoch = 4;
  return c;
}

/// A parked conversation waiting for its pairing (no group).
inline Conversation unpaired_conversation(std::string peer) {
  Conversation c;
  c.peer = std::move(peer);
  c.key_package = bytes_of({8, 9, 10});
  c.request = true;
  return c;
}

/// A valid snapshot (it passes every validation rule) in which every field has a value that
/// differs from its default, with texts that need escaping and bytes of every value.
inline Snapshot sample_snapshot() {
  Snapshot s;
  s.schema = 3;
  s.protocol = std::string(mls::kProtocolLabel);
  s.handle = "Alice#1234";
  s.current.peer = "bob";
  s.own_public = bytes_of({1, 2, 3, 250});
  s.current.public_key = bytes_of({255, 0, 16});
  s.current.verified = true;
  s.current.group_id = bytes_of({0, 16});
  s.current.key_package = bytes_of({7, 7, 7});
  s.current.welcome = bytes_of({100, 99});
  Bytes every_byte(256);
  for (int i = 0; i < 256; ++i)
    every_byte[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  s.storage.push_back({bytes_of({1}), SecretBytes(every_byte.begin(), every_byte.end())});
  s.storage.push_back({Bytes{}, SecretBytes{}});
  s.current.history.push_back(history_entry("h1", true, "hi \"there\"\n\t\\ / \x01 \x7f"));
  s.current.history.push_back(history_entry("h2", false, "grüße 🔐 \u2028"));
  s.current.history.back().archived = true;
  s.current.outbox.push_back({"o1", bytes_of({9, 8}), false});
  s.current.outbox.push_back({"o2", Bytes{}, true});
  s.current.seen.push_back({"s1", std::nullopt});
  s.current.seen.push_back({"s2", bytes_of({4})});
  s.current.seen.push_back({"s3", Bytes{}});
  s.current.deleted_sent = {"d1", "d2"};
  s.recovery_seed = SecretString(64, 'a');
  s.own_epoch = 7;
  s.current.epoch = 18'446'744'073'709'551'615ull;
  s.current.changed = true;
  s.current.request = true;
  s.conversations.push_back(paired_conversation("carol"));
  s.conversations.back().history.push_back(history_entry("c1", true, "to carol"));
  s.conversations.back().outbox.push_back({"c2", bytes_of({1}), true});
  s.conversations.back().seen.push_back({"c3", bytes_of({2})});
  s.conversations.back().deleted_sent = {"c4"};
  s.conversations.back().changed = true;
  s.conversations.push_back(unpaired_conversation("dave#100"));
  return s;
}

}  // namespace testing
}  // namespace tovir
