#include "unlocked/budget.hpp"

namespace tovir {

void trim_seen(Conversation& c) {
  if (c.seen.size() > kMaxSeenRecords) {
    c.seen.erase(c.seen.begin(), c.seen.end() - static_cast<std::ptrdiff_t>(kMaxSeenRecords));
  }
  std::size_t kept = 0;
  for (auto it = c.seen.rbegin(); it != c.seen.rend(); ++it) {
    if (!it->receipt || it->receipt->empty()) continue;
    if (++kept > kMaxSeenReceipts) {
      // The frame's bytes are not secret; an empty receipt marks the record as one of a text.
      it->receipt->clear();
      it->receipt->shrink_to_fit();
    }
  }
}

}  // namespace tovir
