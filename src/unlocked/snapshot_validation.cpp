#include "unlocked/snapshot_validation.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "common/hex.hpp"
#include "unlocked/handle.hpp"
#include "mls/version.hpp"

namespace tovir {

namespace {

// A peer handle stored in the snapshot: valid, and never the user's own handle in any letter
// case.
bool valid_peer(std::string_view peer, std::string_view own) {
  return valid_handle(peer) && !same_handle_ignoring_case(peer, own);
}

template <class Record>
bool lists_within_limits(const Record& r) {
  return r.history.size() <= kMaxHistoryEntries && r.outbox.size() <= kMaxOutboxEntries &&
         r.seen.size() <= kMaxSeenEntries && r.deleted_sent.size() <= kMaxDeletedSentIds;
}

// A conversation without a group waits for its pairing: it offers a key package, holds no peer
// key and is not verified.
bool valid_unpaired(const Conversation& c) {
  return !c.key_package.empty() && c.public_key.empty() && !c.verified;
}

bool valid_conversation(const Conversation& c, std::string_view own,
                        std::vector<std::string>& peers) {
  if (!valid_peer(c.peer, own)) return false;
  std::string lowered = lower_case_handle(c.peer);
  if (std::find(peers.begin(), peers.end(), lowered) != peers.end()) return false;
  peers.push_back(std::move(lowered));
  if (!lists_within_limits(c)) return false;
  if (!c.group_id.empty()) return !c.readd;
  return valid_unpaired(c);
}

}  // namespace

Result<void> validate_snapshot(const Snapshot& s) {
  const auto invalid = [] { return fail(ErrorKind::InvalidVault); };
  const Conversation& current = s.current;
  // 1
  if (!current.peer.empty() && !valid_peer(current.peer, s.handle)) return invalid();
  // 2: the set holds at most the current peer here; the conversations join it in rule 3.
  std::vector<std::string> peers;
  if (!current.peer.empty()) peers.push_back(lower_case_handle(current.peer));
  if (peers.size() + s.conversations.size() > kMaxPeers) return invalid();
  // 3
  for (const Conversation& c : s.conversations) {
    if (!valid_conversation(c, s.handle, peers)) return invalid();
  }
  // 4
  if (s.schema < kOldestSnapshotSchema || s.schema > kSnapshotSchema) return invalid();
  // 5
  if (s.protocol != mls::kProtocolLabel) return invalid();
  // 6
  if (!valid_handle(s.handle)) return invalid();
  // 7
  if (!current.group_id.empty() &&
      (!valid_handle(current.peer) || same_handle_exact(current.peer, s.handle))) {
    return invalid();
  }
  // 8
  if (!lists_within_limits(current)) return invalid();
  // 9
  if (!s.recovery_seed.empty() && !is_lower_hex(s.recovery_seed, kRecoverySeedLength)) {
    return invalid();
  }
  // 10
  if (current.readd && (!current.group_id.empty() || !valid_handle(current.peer))) return invalid();
  return {};
}

Result<void> validate_unpaired_fields(const Snapshot& s) {
  if (s.current.group_id.empty() && !valid_unpaired(s.current)) return fail(ErrorKind::InvalidVault);
  return {};
}

}  // namespace tovir
