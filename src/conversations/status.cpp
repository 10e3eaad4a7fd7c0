#include "conversations/status.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "unlocked/fingerprint.hpp"
#include "unlocked/handle.hpp"

namespace tovir::conversations {

namespace {

using json::Value;

std::uint64_t pending_texts(const std::vector<OutboxEntry>& outbox) {
  return static_cast<std::uint64_t>(
      std::count_if(outbox.begin(), outbox.end(), [](const OutboxEntry& e) { return !e.receipt; }));
}

// One line per conversation, computed from the same record whether it is parked or current.
Value summary_value(const Conversation& c) {
  Value v = Value::object();
  v.set("lastMessage", Value::string(c.history.empty() ? std::string_view()
                                                       : std::string_view(c.history.back().text)));
  v.set("messageCount", Value::number(c.history.size()));
  v.set("paired", Value::boolean(!c.group_id.empty()));
  v.set("peer", Value::string(c.peer));
  v.set("peerChanged", Value::boolean(c.changed));
  v.set("pending", Value::number(pending_texts(c.outbox)));
  v.set("pendingReadd", Value::boolean(c.readd));
  v.set("requestPending", Value::boolean(c.request));
  return v;
}

}  // namespace

Result<json::Value> status(const Client& client) {
  if (auto ok = client.check_not_poisoned(); !ok) return fail(ok.error());
  const Snapshot& s = client.snapshot();
  const Conversation& current = s.current;

  Value::Array history;
  history.reserve(current.history.size());
  for (const HistoryEntry& e : current.history) {
    Value entry = Value::object();
    entry.set("archived", Value::boolean(e.archived));
    entry.set("delivered", Value::boolean(e.delivered));
    entry.set("id", Value::string(e.id));
    entry.set("own", Value::boolean(e.own));
    entry.set("text", Value::string(std::string_view(e.text)));
    history.push_back(std::move(entry));
  }

  // Parked conversations in stored order, then the current one; a stable sort by lower-cased
  // peer keeps equal keys in that order.
  std::vector<std::pair<std::string, const Conversation*>> sorted;
  sorted.reserve(s.conversations.size() + 1);
  for (const Conversation& c : s.conversations) sorted.emplace_back(lower_case_handle(c.peer), &c);
  if (!current.peer.empty()) sorted.emplace_back(lower_case_handle(current.peer), &current);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Value::Array conversations;
  conversations.reserve(sorted.size());
  for (const auto& entry : sorted) conversations.push_back(summary_value(*entry.second));

  Value v = Value::object();
  v.set("conversations", Value::array(std::move(conversations)));
  v.set("fingerprint", Value::string(fingerprint(s.own_public)));
  v.set("handle", Value::string(s.handle));
  v.set("hasRecoveryKey", Value::boolean(!s.recovery_seed.empty()));
  v.set("history", Value::array(std::move(history)));
  v.set("ownEpoch", Value::number(s.own_epoch));
  v.set("paired", Value::boolean(client.paired()));
  v.set("peer", Value::string(current.peer));
  v.set("peerChanged", Value::boolean(current.changed));
  v.set("peerEpoch", Value::number(current.epoch));
  v.set("peerFingerprint", Value::string(fingerprint(current.public_key)));
  v.set("pending", Value::number(pending_texts(current.outbox)));
  v.set("pendingReadd", Value::boolean(current.readd));
  v.set("requestPending", Value::boolean(current.request));
  v.set("verified", Value::boolean(current.verified));
  return v;
}

}  // namespace tovir::conversations
