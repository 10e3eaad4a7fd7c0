#pragma once
// The persisted state of a vault: one Snapshot, sealed in vault.tovir as JSON. The same record is
// the live state of an unlocked vault.
//
// Each record describes its JSON form once, in a `fields` list (key, presence, member), in the
// order the writer emits the keys. That one list drives reading, writing and the kinds the
// reader accepts (snapshot_json.hpp). The current conversation is one embedded Conversation
// record; on disk its fields stand at the top level under longer names, interleaved with the
// snapshot's own fields, which is why a conversation's list names both keys and the section of
// the top level its field belongs to.
//
// Absent texts and byte strings are empty values, never null: an empty current peer means no
// current conversation, an empty group_id means unpaired, an empty recovery_seed means none.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secure.hpp"
#include "mls/storage.hpp"
#include "unlocked/limits.hpp"

namespace tovir {

/// The schema number every write produces, and the oldest one still read.
inline constexpr std::uint32_t kSnapshotSchema = 3;
inline constexpr std::uint32_t kOldestSnapshotSchema = 2;

/// Deepest nesting of JSON objects and arrays the reader accepts.
inline constexpr std::size_t kMaxSnapshotDepth = 128;
/// A recovery seed is empty or exactly this many lower-case hexadecimal characters.
inline constexpr std::size_t kRecoverySeedLength = 64;

namespace schema {

/// Whether a reader requires a key. An optional key that is absent leaves the member at its
/// default (empty, 0, false or null); the writer always writes every key.
enum class Presence : bool { Required, Optional };

struct Key {
  std::string_view name;
  Presence presence = Presence::Required;
};

/// Where a field of the current conversation stands among the snapshot's own top-level fields.
enum class Section : std::uint8_t { Peer, Pairing, Messages, Epochs };

/// A field of a conversation: its key in a parked record (always required), its key at the top
/// level when the conversation is current, and the top-level key's presence and section.
struct ConversationKey {
  std::string_view parked;
  std::string_view current;
  Presence current_presence;
  Section section;
};

}  // namespace schema

/// One message of a conversation.
struct HistoryEntry {
  std::string id;          // the message's frame id
  bool own = false;        // sent by the user (true) or received (false)
  SecretString text;       // wiped when released
  bool delivered = false;  // sent: its receipt came back; received: always true
  bool archived = false;   // belongs to a pairing given up by a re-add

  bool operator==(const HistoryEntry&) const = default;

  template <class Self, class Visit>
  static void fields(Self& e, Visit&& v) {
    using schema::Presence;
    v(schema::Key{"id"}, e.id);
    v(schema::Key{"own"}, e.own);
    v(schema::Key{"text"}, e.text);
    v(schema::Key{"delivered"}, e.delivered);
    v(schema::Key{"archived", Presence::Optional}, e.archived);
  }
};

/// One frame waiting to be handed to the transport.
struct OutboxEntry {
  std::string id;  // the frame id
  Bytes frame;
  bool receipt = false;  // a delivery receipt (true) or a message (false)

  bool operator==(const OutboxEntry&) const = default;

  template <class Self, class Visit>
  static void fields(Self& e, Visit&& v) {
    v(schema::Key{"id"}, e.id);
    v(schema::Key{"frame"}, e.frame);
    v(schema::Key{"receipt"}, e.receipt);
  }
};

/// One incoming frame already processed.
struct SeenEnvelope {
  std::string id;
  std::optional<Bytes> receipt;  // the receipt frame produced for it, if any (null otherwise)

  bool operator==(const SeenEnvelope&) const = default;

  template <class Self, class Visit>
  static void fields(Self& e, Visit&& v) {
    v(schema::Key{"id"}, e.id);
    v(schema::Key{"receipt", schema::Presence::Optional}, e.receipt);
  }
};

/// A conversation with one peer: the current one (Snapshot::current) or a parked one.
struct Conversation {
  std::string peer;       // empty for "no current conversation"
  Bytes public_key;       // the peer's signature key; empty until paired
  bool verified = false;  // this side completed the pairing by inviting or joining
  Bytes group_id;         // empty while unpaired
  Bytes key_package;      // the key package this side offers for the pairing
  Bytes welcome;          // the Welcome this side produced when it invited
  std::vector<HistoryEntry> history;
  std::vector<OutboxEntry> outbox;
  std::vector<SeenEnvelope> seen;
  std::vector<std::string> deleted_sent;
  std::uint64_t epoch = 0;  // the peer epoch the pairing is bound to
  bool changed = false;     // a higher peer epoch was observed and not yet bound
  bool readd = false;       // the group was given up and a re-add key package is on offer
  bool request = false;     // a contact request is outstanding

  bool operator==(const Conversation&) const = default;

  /// Every field with both of its keys.
  template <class Self, class Visit>
  static void conversation_fields(Self& c, Visit&& v) {
    using schema::ConversationKey;
    using enum schema::Presence;
    using enum schema::Section;
    v(ConversationKey{"peer", "peer_handle", Required, Peer}, c.peer);
    v(ConversationKey{"public", "peer_public", Required, Pairing}, c.public_key);
    v(ConversationKey{"verified", "peer_verified", Required, Pairing}, c.verified);
    v(ConversationKey{"group_id", "group_id", Required, Pairing}, c.group_id);
    v(ConversationKey{"key_package", "key_package", Required, Pairing}, c.key_package);
    v(ConversationKey{"welcome", "welcome", Required, Pairing}, c.welcome);
    v(ConversationKey{"history", "history", Required, Messages}, c.history);
    v(ConversationKey{"outbox", "outbox", Required, Messages}, c.outbox);
    v(ConversationKey{"seen", "seen", Required, Messages}, c.seen);
    v(ConversationKey{"deleted_sent", "deleted_sent", Optional, Messages}, c.deleted_sent);
    v(ConversationKey{"epoch", "peer_epoch", Optional, Epochs}, c.epoch);
    v(ConversationKey{"changed", "peer_changed", Optional, Epochs}, c.changed);
    v(ConversationKey{"readd", "pending_readd", Optional, Epochs}, c.readd);
    v(ConversationKey{"request", "request_pending", Optional, Epochs}, c.request);
  }

  /// The JSON form of a parked conversation: the short keys, all required.
  template <class Self, class Visit>
  static void fields(Self& c, Visit&& v) {
    conversation_fields(c, [&](const schema::ConversationKey& k, auto& member) {
      v(schema::Key{k.parked}, member);
    });
  }

  /// The fields of one section of the current conversation, under their top-level keys.
  template <class Self, class Visit>
  static void current_fields(Self& c, schema::Section section, Visit&& v) {
    conversation_fields(c, [&](const schema::ConversationKey& k, auto& member) {
      if (k.section == section) v(schema::Key{k.current, k.current_presence}, member);
    });
  }
};

struct Snapshot {
  std::uint32_t schema = kSnapshotSchema;
  std::string protocol;
  std::string handle;
  Bytes own_public;
  /// The current conversation; its `peer` is empty when there is none.
  Conversation current;
  /// The MLS storage as key-value pairs (the MLS layer's own encodings), refreshed by every
  /// checkpoint. Values hold private keys and are wiped when released.
  std::vector<mls::StorageEntry> storage;
  SecretString recovery_seed;
  std::uint64_t own_epoch = 0;
  std::vector<Conversation> conversations;  // every conversation but the current one

  bool operator==(const Snapshot&) const = default;

  template <class Self, class Visit>
  static void fields(Self& s, Visit&& v) {
    using schema::Key;
    using enum schema::Presence;
    using enum schema::Section;
    v(Key{"schema"}, s.schema);
    v(Key{"protocol"}, s.protocol);
    v(Key{"handle"}, s.handle);
    Conversation::current_fields(s.current, Peer, v);
    v(Key{"own_public"}, s.own_public);
    Conversation::current_fields(s.current, Pairing, v);
    v(Key{"storage"}, s.storage);
    Conversation::current_fields(s.current, Messages, v);
    v(Key{"recovery_seed", Optional}, s.recovery_seed);
    v(Key{"own_epoch", Optional}, s.own_epoch);
    Conversation::current_fields(s.current, Epochs, v);
    v(Key{"conversations", Optional}, s.conversations);
  }
};

/// Brings a snapshot read from an older schema up to the current one. Schema 2 lacks the keys
/// that schema 3 added (deleted_sent, recovery_seed, own_epoch, the peer epoch and its flags, the
/// contact request flag and the parked conversations); the reader has already given them their
/// defaults, so only the number changes. The checkpoint calls this before every write.
void upgrade_snapshot(Snapshot& snapshot) noexcept;

}  // namespace tovir
