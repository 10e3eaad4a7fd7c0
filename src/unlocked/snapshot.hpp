#pragma once
// The persisted state of a vault: one Snapshot, sealed in vault.tovir as JSON. The same record
// is the live state of an unlocked vault. The current conversation lives in the top-level
// fields; every other conversation is parked as a Conversation record.
//
// Absent texts and byte strings are empty values, never null: an empty peer_handle means no
// current conversation, an empty group_id means unpaired, an empty recovery_seed means none.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/secure.hpp"
#include "unlocked/limits.hpp"

namespace tovir {

/// The schema number every write produces, and the oldest one still read (schema 2 lacks the
/// optional keys, which then take their defaults).
inline constexpr std::uint32_t kSnapshotSchema = 3;
inline constexpr std::uint32_t kOldestSnapshotSchema = 2;

/// Deepest nesting of JSON objects and arrays the reader accepts.
inline constexpr std::size_t kMaxSnapshotDepth = 128;
/// A recovery seed is empty or exactly this many lower-case hexadecimal characters.
inline constexpr std::size_t kRecoverySeedLength = 64;

/// One message of a conversation.
struct HistoryEntry {
  std::string id;          // the message's frame id
  bool own = false;        // sent by the user (true) or received (false)
  SecretString text;       // wiped when released
  bool delivered = false;  // sent: its receipt came back; received: always true
  bool archived = false;   // belongs to a pairing given up by a re-add

  bool operator==(const HistoryEntry&) const = default;
};

/// One frame waiting to be handed to the transport.
struct OutboxEntry {
  std::string id;  // the frame id
  Bytes frame;
  bool receipt = false;  // a delivery receipt (true) or a message (false)

  bool operator==(const OutboxEntry&) const = default;
};

/// One incoming frame already processed.
struct SeenEnvelope {
  std::string id;
  std::optional<Bytes> receipt;  // the receipt frame produced for it, if any

  bool operator==(const SeenEnvelope&) const = default;
};

/// One entry of the MLS key-value storage, copied verbatim: key and value are the MLS layer's
/// own encodings. Values hold private keys, so they are wiped when released.
using StorageEntry = std::pair<Bytes, SecretBytes>;

/// A conversation other than the current one. Same contents as the top-level fields under
/// shorter JSON names (`public` is `public_key` here, a C++ keyword otherwise).
struct Conversation {
  std::string peer;       // peer_handle
  Bytes public_key;       // peer_public
  bool verified = false;  // peer_verified
  Bytes group_id;
  Bytes key_package;
  Bytes welcome;
  std::vector<HistoryEntry> history;
  std::vector<OutboxEntry> outbox;
  std::vector<SeenEnvelope> seen;
  std::vector<std::string> deleted_sent;
  std::uint64_t epoch = 0;  // peer_epoch
  bool changed = false;     // peer_changed
  bool readd = false;       // pending_readd
  bool request = false;     // request_pending

  bool operator==(const Conversation&) const = default;
};

struct Snapshot {
  std::uint32_t schema = kSnapshotSchema;
  std::string protocol;
  std::string handle;
  std::string peer_handle;
  Bytes own_public;
  Bytes peer_public;
  bool peer_verified = false;
  Bytes group_id;
  Bytes key_package;
  Bytes welcome;
  std::vector<StorageEntry> storage;
  std::vector<HistoryEntry> history;
  std::vector<OutboxEntry> outbox;
  std::vector<SeenEnvelope> seen;
  std::vector<std::string> deleted_sent;
  SecretString recovery_seed;
  std::uint64_t own_epoch = 0;
  std::uint64_t peer_epoch = 0;
  bool peer_changed = false;
  bool pending_readd = false;
  bool request_pending = false;
  std::vector<Conversation> conversations;

  bool operator==(const Snapshot&) const = default;
};

}  // namespace tovir
