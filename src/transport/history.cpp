#include "transport/history.hpp"

#include <algorithm>

namespace tovir::transport {

Result<void> delete_local_history(Client& client) {
  if (auto ok = check_not_poisoned(client); !ok) return ok;
  Snapshot& s = client.snapshot;
  const auto own = static_cast<std::size_t>(
      std::count_if(s.history.begin(), s.history.end(), [](const HistoryEntry& e) { return e.own; }));
  if (s.deleted_sent.size() + own > kMaxDeletedSentIds) return fail(ErrorKind::CapacityReached);

  for (HistoryEntry& e : s.history) {
    if (e.own) s.deleted_sent.push_back(e.id);
    wipe(e.text);
  }
  s.history.clear();
  std::erase_if(s.outbox, [](const OutboxEntry& e) { return !e.receipt; });
  return checkpoint(client);
}

}  // namespace tovir::transport
