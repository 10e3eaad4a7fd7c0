#include "transport/messaging.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "transport/frame.hpp"

namespace tovir::transport {

Result<Bytes> encrypt_application(Transaction& tx, const Application& payload) {
  SecretString data;
  write_payload(payload, data);
  if (!tx.client().paired()) {
    wipe(data);
    return fail(ErrorKind::NotPaired);
  }
  auto frame = tx.group()->create_application_message(tx.provider(), tx.signer(), as_bytes(data));
  wipe(data);
  if (!frame) return fail_operation("message encryption");
  if (frame->size() > kMaxMessageSize) return fail(ErrorKind::CapacityReached);
  return std::move(*frame);
}

bool acceptable_text(std::string_view text) noexcept {
  return text.size() <= kMaxTextSize && !trim_white_space(text).empty();
}

Result<Bytes> send(Client& client, std::string_view text) {
  const Conversation& current = client.current();
  if (current.changed || current.readd) return fail(ErrorKind::PeerNotVerified);
  auto tx = Transaction::begin(client);
  if (!tx) return fail(tx.error());
  if (!current.verified) return fail(ErrorKind::PeerNotVerified);
  if (!acceptable_text(text)) return fail(ErrorKind::InvalidMessage);
  if (current.history.size() >= kMaxHistoryEntries || current.outbox.size() >= kMaxOutboxEntries) {
    return fail(ErrorKind::CapacityReached);
  }

  auto frame = encrypt_application(*tx, TextPayload{SecretString(text)});
  if (!frame) return tx->abandon(frame.error());

  std::string id = frame_id(*frame);
  Conversation& c = tx->current();
  c.history.push_back(HistoryEntry{id, true, SecretString(text), false, false});
  c.outbox.push_back(OutboxEntry{std::move(id), *frame, false});
  if (auto written = tx->commit(); !written) return fail(written.error());
  return std::move(*frame);
}

std::vector<PendingEnvelope> pending(const ReadOnly& vault) {
  return vault.current().outbox;
}

Result<void> receipt_handed(Client& client, std::string_view id) {
  auto tx = Transaction::begin(client);
  if (!tx) return fail(tx.error());
  const auto is_handed = [&](const OutboxEntry& e) { return e.receipt && e.id == id; };
  if (std::none_of(client.current().outbox.begin(), client.current().outbox.end(), is_handed)) {
    return fail(ErrorKind::InvalidMessage);
  }
  std::erase_if(tx->current().outbox, is_handed);
  return tx->commit();
}

}  // namespace tovir::transport
