#include "transport/receiving.hpp"

#include <algorithm>

#include "transport/frame.hpp"
#include "transport/messaging.hpp"
#include "transport/payload.hpp"

namespace tovir::transport {

namespace {

Result<ReceiveEvent> on_receipt(Client& client, std::string frame_id_text,
                                std::string reference) {
  Snapshot& s = client.snapshot;
  const auto own_text = [&](const HistoryEntry& e) { return e.own && e.id == reference; };
  const bool deleted = std::find(s.deleted_sent.begin(), s.deleted_sent.end(), reference) !=
                       s.deleted_sent.end();
  if (!deleted && std::none_of(s.history.begin(), s.history.end(), own_text)) {
    return fail(roll_back(client, error(ErrorKind::InvalidMessage)));
  }
  for (HistoryEntry& e : s.history) {
    if (own_text(e)) e.delivered = true;
  }
  std::erase_if(s.outbox, [&](const OutboxEntry& e) { return !e.receipt && e.id == reference; });
  s.seen.push_back(SeenEnvelope{std::move(frame_id_text), std::nullopt});
  if (auto written = checkpoint(client); !written) return fail(written.error());
  return DeliveredEvent{std::move(reference)};
}

Result<ReceiveEvent> on_text(Client& client, std::string frame_id_text, SecretString text) {
  Snapshot& s = client.snapshot;
  if (!acceptable_text(text) || s.history.size() >= kMaxHistoryEntries ||
      s.outbox.size() >= kMaxOutboxEntries) {
    return fail(roll_back(client, error(ErrorKind::InvalidMessage)));
  }
  auto receipt = encrypt_application(client, ReceiptPayload{frame_id_text});
  if (!receipt) return fail(roll_back(client, receipt.error()));

  s.history.push_back(HistoryEntry{frame_id_text, false, text, true, false});
  s.seen.push_back(SeenEnvelope{frame_id_text, *receipt});
  s.outbox.push_back(OutboxEntry{frame_id(*receipt), *receipt, true});
  if (auto written = checkpoint(client); !written) return fail(written.error());
  return MessageEvent{std::move(frame_id_text), std::move(text), std::move(*receipt)};
}

}  // namespace

Result<ReceiveEvent> receive_event(Client& client, BytesView frame) {
  if (auto ok = check_not_poisoned(client); !ok) return fail(ok.error());
  Snapshot& s = client.snapshot;
  if (!s.peer_verified) return fail(ErrorKind::PeerNotVerified);
  if (frame.empty() || frame.size() > kMaxMessageSize) return fail(ErrorKind::RejectedEnvelope);

  std::string id = frame_id(frame);
  // Repeats are answered before any capacity or content check, so they work when seen is full.
  for (const SeenEnvelope& e : s.seen) {
    if (e.id == id) return DuplicateEvent{e.receipt};
  }
  if (s.seen.size() >= kMaxSeenEntries) return fail(ErrorKind::CapacityReached);

  auto message = mls::decode_message(frame);
  if (!message) return fail(ErrorKind::RejectedEnvelope);
  const auto* private_message = std::get_if<mls::PrivateMessage>(&message->message);
  if (private_message == nullptr) return fail(ErrorKind::RejectedEnvelope);

  // From here on the MLS state may change, so every failure rolls back.
  if (!client.group) return fail(roll_back(client, error(ErrorKind::NotPaired)));
  auto processed = client.group->process_message(*client.provider, *private_message);
  if (!processed) return fail(roll_back(client, error(ErrorKind::RejectedEnvelope)));
  const Bytes* sender = processed->sender_credential.basic_identity();
  if (sender == nullptr || !equal(*sender, as_bytes(s.peer_handle))) {
    wipe(processed->application_data);
    return fail(roll_back(client, error(ErrorKind::IdentityMismatch)));
  }
  if (processed->content_type != mls::ContentType::Application) {
    return fail(roll_back(client, error(ErrorKind::RejectedEnvelope)));
  }
  auto payload = read_payload(as_text(processed->application_data));
  wipe(processed->application_data);
  if (!payload) return fail(roll_back(client, error(ErrorKind::InvalidMessage)));

  if (auto* receipt = std::get_if<ReceiptPayload>(&*payload)) {
    return on_receipt(client, std::move(id), std::move(receipt->reference));
  }
  return on_text(client, std::move(id), std::move(std::get<TextPayload>(*payload).text));
}

}  // namespace tovir::transport
