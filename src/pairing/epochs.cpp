#include "pairing/epochs.hpp"

#include "pairing/key_packages.hpp"
#include "unlocked/handle.hpp"
#include "unlocked/transaction.hpp"

namespace tovir::pairing {

Result<void> observe_peer_epoch(Client& client, std::uint64_t epoch) {
  auto tx = Transaction::begin(client);
  if (!tx) return fail(tx.error());
  Conversation& c = tx->current();
  if (epoch <= c.epoch || c.changed) return {};
  c.changed = true;
  return tx->commit();
}

Result<void> prepare_readd(Client& client, std::uint64_t epoch) {
  auto tx = Transaction::begin(client);
  if (!tx) return fail(tx.error());
  const Conversation& current = client.current();
  if (!valid_handle(current.peer) || epoch <= current.epoch) {
    return fail(ErrorKind::IdentityMismatch);
  }
  // Asked again, the re-add keeps the key package it offers, unless that one has expired: a
  // peer would refuse it and its private keys are gone, so without a new one the conversation
  // could never be paired again.
  if (current.readd && !offered_package_expired(current.key_package, now_seconds())) return {};

  auto package = new_key_package(*tx, CoreError::operation("re-add key package"));
  if (!package) return fail(package.error());
  if (client.paired()) {
    if (!mls::Group::remove(tx->provider(), client.group()->group_id())) {
      return tx->abandon(CoreError::operation("retire conversation"));
    }
  }

  tx->group().reset();
  Conversation& c = tx->current();
  c.group_id.clear();
  c.public_key.clear();
  c.verified = false;
  c.key_package = std::move(*package);
  c.welcome.clear();
  c.outbox.clear();
  c.seen.clear();
  c.deleted_sent.clear();
  for (HistoryEntry& entry : c.history) entry.archived = true;
  c.changed = true;
  c.readd = true;
  return tx->commit();
}

Result<void> bind_peer_epoch(Client& client, std::uint64_t epoch) {
  auto tx = Transaction::begin(client);
  if (!tx) return fail(tx.error());
  if (!client.paired()) return fail(ErrorKind::NotPaired);
  Conversation& c = tx->current();
  c.epoch = epoch;
  c.changed = false;
  c.readd = false;
  return tx->commit();
}

}  // namespace tovir::pairing
