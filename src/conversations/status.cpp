#include "conversations/status.hpp"

#include <algorithm>

#include "unlocked/fingerprint.hpp"
#include "unlocked/handle.hpp"

namespace tovir::conversations {

namespace {

using json::Value;

std::uint64_t pending_texts(const std::vector<OutboxEntry>& outbox) {
  return static_cast<std::uint64_t>(
      std::count_if(outbox.begin(), outbox.end(), [](const OutboxEntry& e) { return !e.receipt; }));
}

// One line per conversation, computed from the same fields whether it is parked or current.
struct Summary {
  const std::string* peer;
  std::string sort_key;
  bool paired;
  bool changed;
  bool readd;
  bool request;
  std::uint64_t pending;
  const std::vector<HistoryEntry>* history;
};

Value summary_value(const Summary& c) {
  Value v = Value::object();
  v.set("lastMessage",
        Value::string(c.history->empty() ? std::string_view() : std::string_view(c.history->back().text)));
  v.set("messageCount", Value::number(c.history->size()));
  v.set("paired", Value::boolean(c.paired));
  v.set("peer", Value::string(*c.peer));
  v.set("peerChanged", Value::boolean(c.changed));
  v.set("pending", Value::number(c.pending));
  v.set("pendingReadd", Value::boolean(c.readd));
  v.set("requestPending", Value::boolean(c.request));
  return v;
}

}  // namespace

Result<json::Value> status(const Client& client) {
  if (auto ok = check_not_poisoned(client); !ok) return fail(ok.error());
  const Snapshot& s = client.snapshot;

  Value::Array history;
  history.reserve(s.history.size());
  for (const HistoryEntry& e : s.history) {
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
  std::vector<Summary> summaries;
  summaries.reserve(s.conversations.size() + 1);
  for (const Conversation& c : s.conversations) {
    summaries.push_back({&c.peer, lower_case_handle(c.peer), !c.group_id.empty(), c.changed,
                         c.readd, c.request, pending_texts(c.outbox), &c.history});
  }
  if (!s.peer_handle.empty()) {
    summaries.push_back({&s.peer_handle, lower_case_handle(s.peer_handle), !s.group_id.empty(),
                         s.peer_changed, s.pending_readd, s.request_pending,
                         pending_texts(s.outbox), &s.history});
  }
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const Summary& a, const Summary& b) { return a.sort_key < b.sort_key; });
  Value::Array conversations;
  conversations.reserve(summaries.size());
  for (const Summary& c : summaries) conversations.push_back(summary_value(c));

  Value v = Value::object();
  v.set("conversations", Value::array(std::move(conversations)));
  v.set("fingerprint", Value::string(fingerprint(s.own_public)));
  v.set("handle", Value::string(s.handle));
  v.set("hasRecoveryKey", Value::boolean(!s.recovery_seed.empty()));
  v.set("history", Value::array(std::move(history)));
  v.set("ownEpoch", Value::number(s.own_epoch));
  v.set("paired", Value::boolean(client.group.has_value()));
  v.set("peer", Value::string(s.peer_handle));
  v.set("peerChanged", Value::boolean(s.peer_changed));
  v.set("peerEpoch", Value::number(s.peer_epoch));
  v.set("peerFingerprint", Value::string(fingerprint(s.peer_public)));
  v.set("pending", Value::number(pending_texts(s.outbox)));
  v.set("pendingReadd", Value::boolean(s.pending_readd));
  v.set("requestPending", Value::boolean(s.request_pending));
  v.set("verified", Value::boolean(s.peer_verified));
  return v;
}

}  // namespace tovir::conversations
