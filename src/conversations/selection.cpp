#include "conversations/selection.hpp"

#include <algorithm>

#include "unlocked/handle.hpp"
#include "pairing/key_packages.hpp"

namespace tovir::conversations {

namespace {

// Calls `f(snapshot_field, record_field)` for every field of the current conversation, so that
// parking, selecting and copying can never disagree about which fields a conversation has.
template <class S, class C, class F>
void each_field(S& s, C& c, F&& f) {
  f(s.peer_handle, c.peer);
  f(s.peer_public, c.public_key);
  f(s.peer_verified, c.verified);
  f(s.group_id, c.group_id);
  f(s.key_package, c.key_package);
  f(s.welcome, c.welcome);
  f(s.history, c.history);
  f(s.outbox, c.outbox);
  f(s.seen, c.seen);
  f(s.deleted_sent, c.deleted_sent);
  f(s.peer_epoch, c.epoch);
  f(s.peer_changed, c.changed);
  f(s.pending_readd, c.readd);
  f(s.request_pending, c.request);
}

// Moves the current-conversation fields into a record (the current fields are overwritten by
// the caller right after).
Conversation take_current(Snapshot& s) {
  Conversation c;
  each_field(s, c, [](auto& current, auto& record) { record = std::move(current); });
  return c;
}

void install(Snapshot& s, Conversation&& c) {
  each_field(s, c, [](auto& current, auto& record) { current = std::move(record); });
}

}  // namespace

Conversation current_conversation(const Client& client) {
  Conversation c;
  each_field(client.snapshot, c, [](const auto& current, auto& record) { record = current; });
  return c;
}

Result<void> select_conversation(Client& client, std::string_view peer, bool create) {
  if (auto ok = check_not_poisoned(client); !ok) return ok;
  Snapshot& s = client.snapshot;
  if (!valid_handle(peer) || same_handle_ignoring_case(peer, s.handle)) {
    return fail(ErrorKind::InvalidHandle);
  }
  if (same_handle_exact(peer, s.peer_handle)) return {};

  const auto parked = std::find_if(s.conversations.begin(), s.conversations.end(),
                                   [&](const Conversation& c) { return c.peer == peer; });
  Conversation selected;
  std::optional<mls::Group> selected_group;
  if (parked != s.conversations.end()) {
    if (!parked->group_id.empty()) {
      auto loaded = mls::Group::load(*client.provider, parked->group_id);
      if (!loaded || !*loaded) return fail(ErrorKind::InvalidVault);
      selected_group = std::move(**loaded);
    }
    selected = std::move(*parked);
    s.conversations.erase(parked);
  } else {
    if (!create) return fail(ErrorKind::NotPaired);
    // Peers must stay distinct after lower-casing, or the vault would no longer open.
    const bool case_variant =
        same_handle_ignoring_case(peer, s.peer_handle) ||
        std::any_of(s.conversations.begin(), s.conversations.end(),
                    [&](const Conversation& c) { return same_handle_ignoring_case(c.peer, peer); });
    if (case_variant) return fail(ErrorKind::InvalidHandle);
    const std::size_t total = s.conversations.size() + (s.peer_handle.empty() ? 0 : 1);
    if (total >= kMaxPeers) return fail(ErrorKind::CapacityReached);
    auto package = pairing::new_key_package(client);
    if (!package) return fail(roll_back(client, CoreError::operation("contact key package")));
    selected.peer = std::string(peer);
    selected.key_package = std::move(*package);
  }

  if (!s.peer_handle.empty()) s.conversations.push_back(take_current(s));
  install(s, std::move(selected));
  client.group = std::move(selected_group);
  return checkpoint(client);
}

Result<void> request_contact(Client& client) {
  if (auto ok = check_not_poisoned(client); !ok) return ok;
  Snapshot& s = client.snapshot;
  if (client.group || s.peer_handle.empty()) return fail(ErrorKind::AlreadyPaired);
  s.request_pending = true;
  return checkpoint(client);
}

}  // namespace tovir::conversations
