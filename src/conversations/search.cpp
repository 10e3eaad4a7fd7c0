#include "conversations/search.hpp"

#include "common/utf8.hpp"
#include "conversations/lower_case.hpp"

namespace tovir::conversations {

namespace {

using json::Value;

// Appends the hits of one conversation, newest first, until the result is full.
void search_history(const std::string& peer, const std::vector<HistoryEntry>& history,
                    std::string_view needle, SecretString& lowered, Value::Array& hits) {
  for (auto it = history.rbegin(); it != history.rend() && hits.size() < kMaxSearchHits; ++it) {
    to_lower_case(it->text, lowered);
    if (std::string_view(lowered).find(needle) == std::string_view::npos) continue;
    Value hit = Value::object();
    hit.set("id", Value::string(it->id));
    hit.set("own", Value::boolean(it->own));
    hit.set("peer", Value::string(peer));
    hit.set("text", Value::string(std::string_view(it->text)));
    hits.push_back(std::move(hit));
  }
}

}  // namespace

Result<json::Value> search(const Client& client, std::string_view query) {
  if (auto ok = client.check_not_poisoned(); !ok) return fail(ok.error());
  if (count_scalars(query) > kMaxQueryCharacters) return fail(ErrorKind::InvalidMessage);

  SecretString needle;
  to_lower_case(trim_white_space(query), needle);
  Value::Array hits;
  if (!needle.empty()) {
    const Snapshot& s = client.snapshot();
    SecretString lowered;
    for (const Conversation& c : s.conversations) {
      search_history(c.peer, c.history, needle, lowered, hits);
    }
    if (!s.current.peer.empty()) {
      search_history(s.current.peer, s.current.history, needle, lowered, hits);
    }
    wipe(lowered);
  }
  wipe(needle);
  Value result = Value::object();
  result.set("messages", Value::array(std::move(hits)));
  return result;
}

}  // namespace tovir::conversations
