#include "conversations/search.hpp"

#include "common/utf8.hpp"
#include "conversations/lower_case.hpp"

namespace tovir::conversations {

namespace {

// Appends the hits of one conversation, newest first, until the result is full.
void search_history(const std::string& peer, const std::vector<HistoryEntry>& history,
                    std::string_view needle, SecretString& lowered, std::vector<SearchHit>& hits) {
  for (auto it = history.rbegin(); it != history.rend() && hits.size() < kMaxSearchHits; ++it) {
    to_lower_case(it->text, lowered);
    if (std::string_view(lowered).find(needle) == std::string_view::npos) continue;
    hits.push_back(SearchHit{it->id, peer, it->own, it->text});
  }
}

}  // namespace

Result<std::vector<SearchHit>> search(const ReadOnly& vault, std::string_view query) {
  if (count_scalars(query) > kMaxQueryCharacters) return fail(ErrorKind::InvalidMessage);

  SecretString needle;
  to_lower_case(trim_white_space(query), needle);
  std::vector<SearchHit> hits;
  if (!needle.empty()) {
    const Snapshot& s = vault.snapshot();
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
  return hits;
}

}  // namespace tovir::conversations
