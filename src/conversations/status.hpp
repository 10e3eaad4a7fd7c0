#pragma once
// The status summary the front end renders: identity, the current pairing, its history and one
// line per conversation.

#include <cstdint>
#include <string>
#include <vector>

#include "common/secure.hpp"
#include "unlocked/read_only.hpp"

namespace tovir::conversations {

/// One conversation, parked or current, as the summary lists it.
struct ConversationSummary {
  std::string peer;
  SecretString last_message;  // the text of its newest history entry; empty without one
  std::uint64_t message_count = 0;
  std::uint64_t pending = 0;  // own texts still in the outbox
  bool paired = false;
  bool peer_changed = false;
  bool pending_readd = false;
  bool request_pending = false;
};

/// The identity and the current conversation in full, and every conversation in one line.
struct Status {
  std::string handle;
  std::string fingerprint;  // of the own signature key
  bool has_recovery_key = false;
  std::uint64_t own_epoch = 0;
  // The current conversation (its peer is empty when there is none).
  std::string peer;
  std::string peer_fingerprint;  // of the peer's key; that of the empty key while unpaired
  bool paired = false;
  bool verified = false;
  std::uint64_t peer_epoch = 0;
  bool peer_changed = false;
  bool pending_readd = false;
  bool request_pending = false;
  std::uint64_t pending = 0;  // own texts still in the outbox
  std::vector<HistoryEntry> history;
  /// Parked conversations and the current one, sorted by lower-cased peer (stably: parked ones
  /// in stored order, then the current one).
  std::vector<ConversationSummary> conversations;
};

/// The status summary of the unlocked vault.
[[nodiscard]] Status status(const ReadOnly& vault);

}  // namespace tovir::conversations
