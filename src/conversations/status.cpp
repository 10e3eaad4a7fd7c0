#include "conversations/status.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "unlocked/fingerprint.hpp"
#include "unlocked/handle.hpp"

namespace tovir::conversations {

namespace {

std::uint64_t pending_texts(const std::vector<OutboxEntry>& outbox) {
  return static_cast<std::uint64_t>(
      std::count_if(outbox.begin(), outbox.end(), [](const OutboxEntry& e) { return !e.receipt; }));
}

// One line per conversation, computed from the same record whether it is parked or current.
ConversationSummary summary_of(const Conversation& c) {
  ConversationSummary line;
  line.peer = c.peer;
  if (!c.history.empty()) line.last_message = c.history.back().text;
  line.message_count = c.history.size();
  line.pending = pending_texts(c.outbox);
  line.paired = !c.group_id.empty();
  line.peer_changed = c.changed;
  line.pending_readd = c.readd;
  line.request_pending = c.request;
  return line;
}

}  // namespace

Status status(const ReadOnly& vault) {
  const Snapshot& s = vault.snapshot();
  const Conversation& current = s.current;
  Status out;
  out.handle = s.handle;
  out.fingerprint = fingerprint(s.own_public);
  out.has_recovery_key = !s.recovery_seed.empty();
  out.own_epoch = s.own_epoch;
  out.peer = current.peer;
  out.peer_fingerprint = fingerprint(current.public_key);
  out.paired = vault.paired();
  out.verified = current.verified;
  out.peer_epoch = current.epoch;
  out.peer_changed = current.changed;
  out.pending_readd = current.readd;
  out.request_pending = current.request;
  out.pending = pending_texts(current.outbox);
  out.history = current.history;

  // Parked conversations in stored order, then the current one; a stable sort by lower-cased
  // peer keeps equal keys in that order.
  std::vector<std::pair<std::string, const Conversation*>> sorted;
  sorted.reserve(s.conversations.size() + 1);
  for (const Conversation& c : s.conversations) sorted.emplace_back(lower_case_handle(c.peer), &c);
  if (!current.peer.empty()) sorted.emplace_back(lower_case_handle(current.peer), &current);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out.conversations.reserve(sorted.size());
  for (const auto& entry : sorted) out.conversations.push_back(summary_of(*entry.second));
  return out;
}

}  // namespace tovir::conversations
