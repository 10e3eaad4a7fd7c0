#include "transport/history.hpp"

#include <algorithm>

#include "unlocked/transaction.hpp"

namespace tovir::transport {

Result<void> delete_local_history(Client& client) {
  auto tx = Transaction::begin(client);
  if (!tx) return fail(tx.error());
  Conversation& c = tx->current();
  for (HistoryEntry& e : c.history) {
    // A text whose receipt came back needs no id: no receipt for it is awaited any more.
    if (e.own && !e.delivered) c.deleted_sent.push_back(e.id);
    wipe(e.text);
  }
  c.history.clear();
  // The ids are kept only so that late receipts are still accepted; beyond the bound the oldest
  // give way (a receipt for one of them is then refused, as for any unknown id).
  if (c.deleted_sent.size() > kMaxDeletedSentIds) {
    c.deleted_sent.erase(c.deleted_sent.begin(),
                         c.deleted_sent.end() - static_cast<std::ptrdiff_t>(kMaxDeletedSentIds));
  }
  std::erase_if(c.outbox, [](const OutboxEntry& e) { return !e.receipt; });
  return tx->commit();
}

}  // namespace tovir::transport
