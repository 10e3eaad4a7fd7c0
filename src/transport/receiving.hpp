#pragma once
// Receiving frames from the peer: texts are recorded and answered with a receipt frame, receipts
// mark own texts delivered, repeats are recognised.

#include <optional>
#include <string>
#include <variant>

#include "unlocked/client.hpp"

namespace tovir::transport {

/// A new text was received; `receipt` is the receipt frame just parked in the outbox for it.
struct MessageEvent {
  std::string id;
  SecretString text;
  Bytes receipt;
};
/// A receipt for one of the user's own texts (`id`, the text's frame id) was received.
struct DeliveredEvent {
  std::string id;
};
/// The frame was received before; for a text the receipt made then, for a receipt nothing.
struct DuplicateEvent {
  std::optional<Bytes> receipt;
};
using ReceiveEvent = std::variant<MessageEvent, DeliveredEvent, DuplicateEvent>;

/// Processes one incoming frame of the current conversation. Either its whole effect is
/// checkpointed or none of it survives: after any failure past decoding the MLS state is rolled
/// back, so the same frame can be received later.
/// Errors in order: Poisoned; PeerNotVerified; RejectedEnvelope (empty or over 16384 bytes);
/// CapacityReached (seen full, for a frame that is not a repeat); RejectedEnvelope (not one
/// private message); NotPaired; RejectedEnvelope (processing failed, or not an application
/// message); IdentityMismatch (sender not the peer); InvalidMessage (payload, receipt for an
/// unknown id, unacceptable text, full history or outbox); the receipt's encryption errors;
/// Poisoned when a roll-back fails; checkpoint errors.
[[nodiscard]] Result<ReceiveEvent> receive_event(Client& client, BytesView frame);

}  // namespace tovir::transport
