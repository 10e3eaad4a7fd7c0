#include "transport/history.hpp"

#include <algorithm>

#include "unlocked/transaction.hpp"

namespace tovir::transport {

Result<void> delete_local_history(Client& client) {
  auto tx = Transaction::begin(client);
  if (!tx) return fail(tx.error());
  Conversation& c = tx->current();
  const auto own = static_cast<std::size_t>(
      std::count_if(c.history.begin(), c.history.end(), [](const HistoryEntry& e) { return e.own; }));
  if (c.deleted_sent.size() + own > kMaxDeletedSentIds) return fail(ErrorKind::CapacityReached);

  for (HistoryEntry& e : c.history) {
    if (e.own) c.deleted_sent.push_back(e.id);
    wipe(e.text);
  }
  c.history.clear();
  std::erase_if(c.outbox, [](const OutboxEntry& e) { return !e.receipt; });
  return tx->commit();
}

}  // namespace tovir::transport
