#include "conversations/selection.hpp"

#include <algorithm>

#include "pairing/key_packages.hpp"
#include "unlocked/handle.hpp"
#include "unlocked/transaction.hpp"

namespace tovir::conversations {

Result<void> select_conversation(Client& client, std::string_view peer, bool create) {
  auto tx = Transaction::begin(client);
  if (!tx) return fail(tx.error());
  const Snapshot& s = client.snapshot();
  if (!valid_handle(peer) || same_handle_ignoring_case(peer, s.handle)) {
    return fail(ErrorKind::InvalidHandle);
  }
  if (same_handle_exact(peer, s.current.peer)) return {};

  const auto parked = std::find_if(s.conversations.begin(), s.conversations.end(),
                                   [&](const Conversation& c) { return c.peer == peer; });
  if (parked != s.conversations.end()) {
    std::optional<mls::Group> group;
    if (!parked->group_id.empty()) {
      auto loaded = mls::Group::load(client.provider(), parked->group_id);
      if (!loaded || !*loaded) return fail(ErrorKind::InvalidVault);
      group = std::move(**loaded);
    }
    tx->select_parked(static_cast<std::size_t>(parked - s.conversations.begin()),
                      std::move(group));
  } else {
    if (!create) return fail(ErrorKind::NotPaired);
    // Peers must stay distinct after lower-casing, or the vault would no longer open.
    const bool case_variant =
        same_handle_ignoring_case(peer, s.current.peer) ||
        std::any_of(s.conversations.begin(), s.conversations.end(),
                    [&](const Conversation& c) { return same_handle_ignoring_case(c.peer, peer); });
    if (case_variant) return fail(ErrorKind::InvalidHandle);
    const std::size_t total = s.conversations.size() + (s.current.peer.empty() ? 0 : 1);
    if (total >= kMaxPeers) return fail(ErrorKind::CapacityReached);
    auto package = pairing::new_key_package(*tx, CoreError::operation("contact key package"));
    if (!package) return fail(package.error());
    Conversation fresh;
    fresh.peer = std::string(peer);
    fresh.key_package = std::move(*package);
    tx->select_new(std::move(fresh));
  }
  return tx->commit();
}

Result<void> request_contact(Client& client) {
  auto tx = Transaction::begin(client);
  if (!tx) return fail(tx.error());
  if (client.paired() || client.current().peer.empty()) return fail(ErrorKind::AlreadyPaired);
  tx->current().request = true;
  return tx->commit();
}

}  // namespace tovir::conversations
