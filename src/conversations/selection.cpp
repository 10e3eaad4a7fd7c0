#include "conversations/selection.hpp"

#include <algorithm>

#include "lib/handle.hpp"
#include "pairing/key_packages.hpp"

namespace tovir::conversations {

namespace {

// Moves the current-conversation fields into a record (the current fields are overwritten by
// the caller right after).
Conversation take_current(Snapshot& s) {
  Conversation c;
  c.peer = std::move(s.peer_handle);
  c.public_key = std::move(s.peer_public);
  c.verified = s.peer_verified;
  c.group_id = std::move(s.group_id);
  c.key_package = std::move(s.key_package);
  c.welcome = std::move(s.welcome);
  c.history = std::move(s.history);
  c.outbox = std::move(s.outbox);
  c.seen = std::move(s.seen);
  c.deleted_sent = std::move(s.deleted_sent);
  c.epoch = s.peer_epoch;
  c.changed = s.peer_changed;
  c.readd = s.pending_readd;
  c.request = s.request_pending;
  return c;
}

void install(Snapshot& s, Conversation&& c) {
  s.peer_handle = std::move(c.peer);
  s.peer_public = std::move(c.public_key);
  s.peer_verified = c.verified;
  s.group_id = std::move(c.group_id);
  s.key_package = std::move(c.key_package);
  s.welcome = std::move(c.welcome);
  s.history = std::move(c.history);
  s.outbox = std::move(c.outbox);
  s.seen = std::move(c.seen);
  s.deleted_sent = std::move(c.deleted_sent);
  s.peer_epoch = c.epoch;
  s.peer_changed = c.changed;
  s.pending_readd = c.readd;
  s.request_pending = c.request;
}

}  // namespace

Conversation current_conversation(const Client& client) {
  const Snapshot& s = client.snapshot;
  Conversation c;
  c.peer = s.peer_handle;
  c.public_key = s.peer_public;
  c.verified = s.peer_verified;
  c.group_id = s.group_id;
  c.key_package = s.key_package;
  c.welcome = s.welcome;
  c.history = s.history;
  c.outbox = s.outbox;
  c.seen = s.seen;
  c.deleted_sent = s.deleted_sent;
  c.epoch = s.peer_epoch;
  c.changed = s.peer_changed;
  c.readd = s.pending_readd;
  c.request = s.request_pending;
  return c;
}

Status select_conversation(Client& client, std::string_view peer, bool create) {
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

Status request_contact(Client& client) {
  if (auto ok = check_not_poisoned(client); !ok) return ok;
  Snapshot& s = client.snapshot;
  if (client.group || s.peer_handle.empty()) return fail(ErrorKind::AlreadyPaired);
  s.request_pending = true;
  return checkpoint(client);
}

}  // namespace tovir::conversations
