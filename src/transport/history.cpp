#include "transport/history.hpp"

#include <algorithm>

#include "unlocked/budget.hpp"
#include "unlocked/transaction.hpp"

namespace tovir::transport {

Result<void> delete_local_history(Client& client) {
  auto tx = Transaction::begin(client);
  if (!tx) return fail(tx.error());
  Conversation& c = tx->current();
  for (HistoryEntry& e : c.history) wipe(e.text);
  c.history.clear();
  // Receipts for deleted texts are accepted without their ids, so none is kept; the ids an older
  // version kept go with the history, and so do the records of received frames beyond their
  // budget.
  c.deleted_sent.clear();
  trim_seen(c);
  std::erase_if(c.outbox, [](const OutboxEntry& e) { return !e.receipt; });
  return tx->commit();
}

}  // namespace tovir::transport
