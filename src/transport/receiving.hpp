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
/// A receipt for one of the user's own texts (`id`, the text's frame id) was received; also for a
/// text no longer in the history, whose entry was deleted.
struct DeliveredEvent {
  std::string id;
};
/// The frame was received before; for a text its receipt frame (the one made then, or a fresh one
/// when that is no longer kept), for a receipt nothing.
struct DuplicateEvent {
  std::optional<Bytes> receipt;
};
using ReceiveEvent = std::variant<MessageEvent, DeliveredEvent, DuplicateEvent>;

/// Processes one incoming frame of the current conversation. Either its whole effect is
/// checkpointed or none of it survives: after any failure past decoding the MLS state is rolled
/// back, so the same frame can be received later. No frame is read while the conversation lacks
/// room for what it may bring, so that frames refused for want of room wait in order.
/// A repeat of a recorded frame is answered as a duplicate; for a text whose receipt frame is no
/// longer kept a fresh one is made (parked in the outbox), which needs the room of a receipt.
/// Errors in order: Poisoned; PeerNotVerified; RejectedEnvelope (empty or over 16384 bytes);
/// for a repeat needing a fresh receipt, InvalidMessage (outbox full), CapacityReached (vault
/// too full), the receipt's encryption and checkpoint errors; RejectedEnvelope (not one private
/// message); NotPaired; InvalidMessage (history or outbox full); CapacityReached (the vault has
/// less than kRoomForAReceivedFrame left); RejectedEnvelope (processing failed, or not an
/// application message); IdentityMismatch (sender not the peer); InvalidMessage (payload,
/// receipt naming a text the peer sent, unacceptable text); the receipt's encryption errors;
/// Poisoned when a roll-back fails; checkpoint errors.
[[nodiscard]] Result<ReceiveEvent> receive_event(Client& client, BytesView frame);

}  // namespace tovir::transport
