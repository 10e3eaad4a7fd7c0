#include "pairing/epochs.hpp"

#include "unlocked/handle.hpp"
#include "pairing/key_packages.hpp"

namespace tovir::pairing {

Result<void> observe_peer_epoch(Client& client, std::uint64_t epoch) {
  if (auto ok = check_not_poisoned(client); !ok) return ok;
  Snapshot& s = client.snapshot;
  if (epoch <= s.peer_epoch || s.peer_changed) return {};
  s.peer_changed = true;
  return checkpoint(client);
}

Result<void> prepare_readd(Client& client, std::uint64_t epoch) {
  if (auto ok = check_not_poisoned(client); !ok) return ok;
  Snapshot& s = client.snapshot;
  if (!valid_handle(s.peer_handle) || epoch <= s.peer_epoch) {
    return fail(ErrorKind::IdentityMismatch);
  }
  if (s.pending_readd) return {};

  auto package = new_key_package(client);
  if (!package) return fail(roll_back(client, CoreError::operation("re-add key package")));
  if (client.group) {
    if (!mls::Group::remove(*client.provider, client.group->group_id())) {
      return fail(roll_back(client, CoreError::operation("retire conversation")));
    }
  }

  client.group.reset();
  s.group_id.clear();
  s.peer_public.clear();
  s.peer_verified = false;
  s.key_package = std::move(*package);
  s.welcome.clear();
  s.outbox.clear();
  s.seen.clear();
  s.deleted_sent.clear();
  for (HistoryEntry& entry : s.history) entry.archived = true;
  s.peer_changed = true;
  s.pending_readd = true;
  return checkpoint(client);
}

Result<void> bind_peer_epoch(Client& client, std::uint64_t epoch) {
  if (auto ok = check_not_poisoned(client); !ok) return ok;
  if (!client.group) return fail(ErrorKind::NotPaired);
  Snapshot& s = client.snapshot;
  s.peer_epoch = epoch;
  s.peer_changed = false;
  s.pending_readd = false;
  return checkpoint(client);
}

}  // namespace tovir::pairing
