#include "transport/receiving.hpp"

#include <algorithm>

#include "transport/frame.hpp"
#include "transport/messaging.hpp"
#include "transport/payload.hpp"
#include "unlocked/transaction.hpp"

namespace tovir::transport {

namespace {

// Records an accepted frame. The record only lets a repeat of the frame be answered as a
// duplicate (with the receipt made the first time); it is not what keeps a frame from being
// accepted twice: processing a frame consumes its message key, so a repeat whose record is gone
// fails to decrypt and is refused. So when the list is full the oldest record makes room, and
// the conversation goes on however many frames it receives.
void remember(Conversation& c, SeenEnvelope record) {
  if (c.seen.size() >= kMaxSeenEntries) {
    c.seen.erase(c.seen.begin(), c.seen.begin() + static_cast<std::ptrdiff_t>(
                                                      c.seen.size() - kMaxSeenEntries + 1));
  }
  c.seen.push_back(std::move(record));
}

Result<ReceiveEvent> on_receipt(Transaction& tx, std::string frame_id_text, std::string reference) {
  Conversation& c = tx.current();
  const auto own_text = [&](const HistoryEntry& e) { return e.own && e.id == reference; };
  const auto deleted = std::find(c.deleted_sent.begin(), c.deleted_sent.end(), reference);
  if (deleted == c.deleted_sent.end() && std::none_of(c.history.begin(), c.history.end(), own_text)) {
    return tx.fail(error(ErrorKind::InvalidMessage));
  }
  for (HistoryEntry& e : c.history) {
    if (own_text(e)) e.delivered = true;
  }
  // A deleted text's id is kept only to accept its receipt; once that has come, it can go.
  if (deleted != c.deleted_sent.end()) c.deleted_sent.erase(deleted);
  std::erase_if(c.outbox, [&](const OutboxEntry& e) { return !e.receipt && e.id == reference; });
  remember(c, SeenEnvelope{std::move(frame_id_text), std::nullopt});
  if (auto written = tx.commit(); !written) return fail(written.error());
  return DeliveredEvent{std::move(reference)};
}

Result<ReceiveEvent> on_text(Transaction& tx, std::string frame_id_text, SecretString text) {
  const Conversation& current = tx.client().current();
  if (!acceptable_text(text) || current.history.size() >= kMaxHistoryEntries ||
      current.outbox.size() >= kMaxOutboxEntries) {
    return tx.fail(error(ErrorKind::InvalidMessage));
  }
  auto receipt = encrypt_application(tx, ReceiptPayload{frame_id_text});
  if (!receipt) return tx.fail(receipt.error());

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
    if (e.id == id) return DuplicateEvent{e.receipt};
  }

  auto message = mls::decode_message(frame);
  if (!message) return fail(ErrorKind::RejectedEnvelope);
  const auto* private_message = std::get_if<mls::PrivateMessage>(&message->message);
  if (private_message == nullptr) return fail(ErrorKind::RejectedEnvelope);

  // From here on the MLS state may change, so every failure rolls back.
  if (!client.paired()) return tx->fail(error(ErrorKind::NotPaired));
  auto processed = tx->group()->process_message(tx->provider(), *private_message);
  if (!processed) return tx->fail(error(ErrorKind::RejectedEnvelope));
  const Bytes* sender = processed->sender_credential.basic_identity();
  if (sender == nullptr || !equal(*sender, as_bytes(current.peer))) {
    wipe(processed->application_data);
    return tx->fail(error(ErrorKind::IdentityMismatch));
  }
  if (processed->content_type != mls::ContentType::Application) {
    return tx->fail(error(ErrorKind::RejectedEnvelope));
  }
  auto payload = read_payload(as_text(processed->application_data));
  wipe(processed->application_data);
  if (!payload) return tx->fail(error(ErrorKind::InvalidMessage));

  if (auto* receipt = std::get_if<ReceiptPayload>(&*payload)) {
    return on_receipt(*tx, std::move(id), std::move(receipt->reference));
  }
  return on_text(*tx, std::move(id), std::move(std::get<TextPayload>(*payload).text));
}

}  // namespace tovir::transport
