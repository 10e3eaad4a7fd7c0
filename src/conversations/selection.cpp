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
  Conversation selected;
  std::optional<mls::Group> selected_group;
  if (parked != s.conversations.end()) {
    if (!parked->group_id.empty()) {
      auto loaded = mls::Group::load(client.provider(), parked->group_id);
      if (!loaded || !*loaded) return fail(ErrorKind::InvalidVault);
      selected_group = std::move(**loaded);
    }
    auto& conversations = tx->snapshot().conversations;
    const auto at = conversations.begin() + (parked - s.conversations.begin());
    selected = std::move(*at);
    conversations.erase(at);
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
    selected.peer = std::string(peer);
    selected.key_package = std::move(*package);
  }

  // The current conversation is parked at the end of the list; without a peer it is dropped
  // (after identity creation it holds only the identity's first key package).
  Snapshot& changed = tx->snapshot();
  if (!changed.current.peer.empty()) changed.conversations.push_back(std::move(changed.current));
  changed.current = std::move(selected);
  tx->group() = std::move(selected_group);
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
