#pragma once
// Turning payloads into frames, sending texts through the outbox, and the outbox itself.

#include <string_view>
#include <vector>

#include "unlocked/client.hpp"
#include "unlocked/read_only.hpp"
#include "unlocked/transaction.hpp"
#include "transport/payload.hpp"

namespace tovir::transport {

inline constexpr std::size_t kMaxTextSize = 4000;  // bytes of UTF-8

/// Has the current group turn `payload` into a message frame. The group's sender ratchet has
/// advanced in memory once the message was created, even if a later step fails; this function
/// never checkpoints and never rolls back (its callers' transaction does).
/// Errors: InvalidMessage (payload not writable), NotPaired (no group), Operation "message
/// encryption", Operation "message encoding", CapacityReached (frame over 16384 bytes).
[[nodiscard]] Result<Bytes> encrypt_application(Transaction& tx, const Application& payload);

/// True when `text` may be sent or received: at most 4000 bytes and not only white space.
bool acceptable_text(std::string_view text) noexcept;

/// Sends a text to the current peer: a history entry and an outbox entry under the new frame's
/// id, checkpointed. Returns the frame. Errors in order: PeerNotVerified (peer changed or re-add
/// pending — even before Poisoned), Poisoned, PeerNotVerified (not verified), InvalidMessage
/// (text), CapacityReached (history or outbox full), the encryption's errors (rolled back),
/// checkpoint errors.
[[nodiscard]] Result<Bytes> send(Client& client, std::string_view text);

/// A copy of one outbox entry.
using PendingEnvelope = OutboxEntry;

/// Every outbox entry in order, receipts included.
[[nodiscard]] std::vector<PendingEnvelope> pending(const ReadOnly& vault);

/// Retires the outgoing receipt frames with id `id` after the front end handed them over.
/// Errors: Poisoned; InvalidMessage when no receipt frame has that id; checkpoint errors.
[[nodiscard]] Result<void> receipt_handed(Client& client, std::string_view id);

}  // namespace tovir::transport
