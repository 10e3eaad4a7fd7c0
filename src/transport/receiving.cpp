#include "transport/receiving.hpp"

#include <algorithm>

#include "mls/secret_tree.hpp"
#include "transport/frame.hpp"
#include "transport/messaging.hpp"
#include "transport/payload.hpp"
#include "unlocked/budget.hpp"
#include "unlocked/transaction.hpp"

namespace tovir::transport {

namespace {

// Records an accepted frame. The record only lets a repeat of the frame be answered as a
// duplicate; it is not what keeps a frame from being accepted twice: processing a frame consumes
// its message key, so a repeat whose record is gone fails to decrypt and is refused. So the
// records stay within their budget by letting the oldest go, and the conversation goes on however
// many frames it receives.
void remember(Conversation& c, SeenEnvelope record) {
  c.seen.push_back(std::move(record));
  trim_seen(c);
}

// Reading a frame uses up its message key, and a frame refused after reading is rolled back with
// its key, so that it can be read later. But once a later frame of the same sender has been read,
// the keys of frames more than a few generations behind it are dropped, and those frames could
// never be read. So a conversation that has no room for what a frame may bring reads no frame at
// all until the user has made room, and every frame waits, in order.
Result<void> room_for_a_receipt_frame(const Client& client) {
  if (client.current().outbox.size() >= kMaxOutboxEntries) return fail(ErrorKind::InvalidMessage);
  if (client.committed_size() + kRoomForAReceivedFrame > kMaxSnapshotLength) {
    return fail(ErrorKind::CapacityReached);
  }
  return {};
}

Result<void> room_for_a_received_text(const Client& client) {
  if (client.current().history.size() >= kMaxHistoryEntries) return fail(ErrorKind::InvalidMessage);
  return room_for_a_receipt_frame(client);
}

// A repeat of a text whose receipt frame is no longer kept, or no longer readable by the peer:
// the text was read, so it is acknowledged again with a fresh receipt frame, parked in the outbox
// like the first one and kept in the record (now the newest) for further repeats.
Result<ReceiveEvent> receipt_again(Transaction& tx, const std::string& id) {
  if (auto room = room_for_a_receipt_frame(tx.client()); !room) return fail(room.error());
  auto receipt = encrypt_application(tx, ReceiptPayload{id});
  if (!receipt) return tx.abandon(receipt.error());
  Conversation& c = tx.current();
  std::erase_if(c.seen, [&](const SeenEnvelope& e) { return e.id == id; });
  remember(c, SeenEnvelope{id, *receipt});
  c.outbox.push_back(OutboxEntry{frame_id(*receipt), *receipt, true});
  if (auto written = tx.commit(); !written) return fail(written.error());
  return DuplicateEvent{std::move(*receipt)};
}

// Whether the peer can no longer read `receipt`, a receipt frame this side made: a receiver keeps
// the keys of at most a few generations behind the newest frame it has read from a sender, so
// once this side has sent more than that many frames after it, the receipt may be refused for
// good, and a peer whose copy was lost would be handed the same dead frame on every repeat.
bool receipt_overtaken(Transaction& tx, BytesView receipt) {
  const std::optional<mls::Group>& group = tx.group();
  if (!group) return false;
  auto message = mls::decode_message(receipt);
  if (!message) return false;
  const auto* own = std::get_if<mls::PrivateMessage>(&message->message);
  if (own == nullptr) return false;
  // A receipt of an earlier group or epoch is not this group's to judge: it is answered as kept.
  auto since = group->own_messages_since(*own);
  return since && *since > mls::kOutOfOrderTolerance;
}

Result<ReceiveEvent> on_receipt(Transaction& tx, std::string frame_id_text, std::string reference) {
  Conversation& c = tx.current();
  // An honest peer acknowledges only texts it received; one that names a text it sent itself is
  // refused.
  if (std::any_of(c.history.begin(), c.history.end(),
                  [&](const HistoryEntry& e) { return !e.own && e.id == reference; })) {
    return tx.abandon(error(ErrorKind::InvalidMessage));
  }
  // Any other receipt is accepted, whether its text is in the history or was deleted long ago:
  // refusing it would leave its key unused, and enough such refusals in a row would put every
  // later frame of the peer beyond the group's forward distance.
  for (HistoryEntry& e : c.history) {
    if (e.own && e.id == reference) e.delivered = true;
  }
  std::erase(c.deleted_sent, reference);  // kept by older versions for this receipt
  std::erase_if(c.outbox, [&](const OutboxEntry& e) { return !e.receipt && e.id == reference; });
  remember(c, SeenEnvelope{std::move(frame_id_text), std::nullopt});
  if (auto written = tx.commit(); !written) return fail(written.error());
  return DeliveredEvent{std::move(reference)};
}

Result<ReceiveEvent> on_text(Transaction& tx, std::string frame_id_text, SecretString text) {
  const Conversation& current = tx.client().current();
  if (!acceptable_text(text) || current.history.size() >= kMaxHistoryEntries ||
      current.outbox.size() >= kMaxOutboxEntries) {
    return tx.abandon(error(ErrorKind::InvalidMessage));
  }
  auto receipt = encrypt_application(tx, ReceiptPayload{frame_id_text});
  if (!receipt) return tx.abandon(receipt.error());

  Conversation& c = tx.current();
  c.history.push_back(HistoryEntry{frame_id_text, false, text, true, false});
  remember(c, SeenEnvelope{frame_id_text, *receipt});
  c.outbox.push_back(OutboxEntry{frame_id(*receipt), *receipt, true});
  if (auto written = tx.commit(); !written) return fail(written.error());
  return MessageEvent{std::move(frame_id_text), std::move(text), std::move(*receipt)};
}

}  // namespace

Result<ReceiveEvent> receive_event(Client& client, BytesView frame) {
  auto tx = Transaction::begin(client);
  if (!tx) return fail(tx.error());
  const Conversation& current = client.current();
  if (!current.verified) return fail(ErrorKind::PeerNotVerified);
  if (frame.empty() || frame.size() > kMaxMessageSize) return fail(ErrorKind::RejectedEnvelope);

  std::string id = frame_id(frame);
  // Repeats are answered before any content check.
  for (const SeenEnvelope& e : current.seen) {
    if (e.id != id) continue;
    if (receipt_dropped(e) || (e.receipt && receipt_overtaken(*tx, *e.receipt))) {
      return receipt_again(*tx, id);
    }
    return DuplicateEvent{e.receipt};
  }

  auto message = mls::decode_message(frame);
  if (!message) return fail(ErrorKind::RejectedEnvelope);
  const auto* private_message = std::get_if<mls::PrivateMessage>(&message->message);
  if (private_message == nullptr) return fail(ErrorKind::RejectedEnvelope);
  if (!client.paired()) return fail(ErrorKind::NotPaired);
  if (auto room = room_for_a_received_text(client); !room) return fail(room.error());

  // From here on the MLS state may change, so every failure rolls back.
  auto processed = tx->group()->process_message(tx->provider(), *private_message);
  if (!processed) return tx->abandon(error(ErrorKind::RejectedEnvelope));
  const Bytes* sender = processed->sender_credential.basic_identity();
  if (sender == nullptr || !equal(*sender, as_bytes(current.peer))) {
    wipe(processed->application_data);
    return tx->abandon(error(ErrorKind::IdentityMismatch));
  }
  if (processed->content_type != mls::ContentType::Application) {
    return tx->abandon(error(ErrorKind::RejectedEnvelope));
  }
  auto payload = read_payload(as_text(processed->application_data));
  wipe(processed->application_data);
  if (!payload) return tx->abandon(error(ErrorKind::InvalidMessage));

  if (auto* receipt = std::get_if<ReceiptPayload>(&*payload)) {
    return on_receipt(*tx, std::move(id), std::move(receipt->reference));
  }
  return on_text(*tx, std::move(id), std::move(std::get<TextPayload>(*payload).text));
}

}  // namespace tovir::transport
