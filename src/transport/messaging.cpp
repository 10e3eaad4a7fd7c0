#include "transport/messaging.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "transport/frame.hpp"

namespace tovir::transport {

Result<Bytes> encrypt_application(Client& client, const Application& payload) {
  SecretString data;
  write_payload(payload, data);
  if (!client.group) {
    wipe(data);
    return fail(ErrorKind::NotPaired);
  }
  auto frame = client.group->create_application_message(*client.provider, client.signer,
                                                        as_bytes(data));
  wipe(data);
  if (!frame) return fail_operation("message encryption");
  if (frame->size() > kMaxMessageSize) return fail(ErrorKind::CapacityReached);
  return std::move(*frame);
}

bool acceptable_text(std::string_view text) noexcept {
  return text.size() <= kMaxTextSize && !trim_white_space(text).empty();
}

Result<Bytes> send(Client& client, std::string_view text) {
  Snapshot& s = client.snapshot;
  if (s.peer_changed || s.pending_readd) return fail(ErrorKind::PeerNotVerified);
  if (auto ok = check_not_poisoned(client); !ok) return fail(ok.error());
  if (!s.peer_verified) return fail(ErrorKind::PeerNotVerified);
  if (!acceptable_text(text)) return fail(ErrorKind::InvalidMessage);
  if (s.history.size() >= kMaxHistoryEntries || s.outbox.size() >= kMaxOutboxEntries) {
    return fail(ErrorKind::CapacityReached);
  }

  auto frame = encrypt_application(client, TextPayload{SecretString(text)});
  if (!frame) return fail(roll_back(client, frame.error()));

  std::string id = frame_id(*frame);
  s.history.push_back(HistoryEntry{id, true, SecretString(text), false, false});
  s.outbox.push_back(OutboxEntry{std::move(id), *frame, false});
  if (auto written = checkpoint(client); !written) return fail(written.error());
  return std::move(*frame);
}

Result<std::vector<PendingEnvelope>> pending(const Client& client) {
  if (auto ok = check_not_poisoned(client); !ok) return fail(ok.error());
  return client.snapshot.outbox;
}

Result<void> receipt_handed(Client& client, std::string_view id) {
  if (auto ok = check_not_poisoned(client); !ok) return ok;
  auto& outbox = client.snapshot.outbox;
  const auto is_handed = [&](const OutboxEntry& e) { return e.receipt && e.id == id; };
  if (std::none_of(outbox.begin(), outbox.end(), is_handed)) {
    return fail(ErrorKind::InvalidMessage);
  }
  std::erase_if(outbox, is_handed);
  return checkpoint(client);
}

}  // namespace tovir::transport
