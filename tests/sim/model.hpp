#pragma once
// What the simulation expects each worker to hold, by the worker's documented rules: per party
// and per conversation the history, the outbox, the records of received frames, the pairing and
// its flags, and the two sender ratchets of the pairing (the running numbers of the frames each
// side made, and which of the peer's numbers are still readable). Every frame ever made is known
// with its sender, its pairing, its running number and its content.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/secure.hpp"

namespace tovir::sim {

/// Documented numbers the model applies.
inline constexpr std::size_t kHistoryLimit = 500;
inline constexpr std::size_t kOutboxLimit = 500;
inline constexpr std::size_t kSeenRecords = 100;
inline constexpr std::size_t kSeenReceipts = 8;
inline constexpr std::uint32_t kWindow = 5;
inline constexpr std::uint32_t kForwardDistance = 1000;
inline constexpr std::size_t kVaultCap = 4 * 1024 * 1024;
inline constexpr std::size_t kRoomForAFrame = 32 * 1024;
inline constexpr std::size_t kSealOverhead = 68;  // header and tag around the snapshot
inline constexpr std::size_t kMaxConversations = 32;
inline constexpr std::size_t kMaxFrame = 16384;

/// A frame some party made.
struct FrameInfo {
  int from = 0;
  int to = 0;
  int pairing = -1;
  std::uint32_t generation = 0;
  bool receipt = false;
  std::string text;       // a text frame's text
  std::string reference;  // a receipt's text id
  Bytes bytes;
};

struct HistoryItem {
  std::string id;
  bool own = false;
  std::string text;
  bool delivered = false;
  bool archived = false;
  bool operator==(const HistoryItem&) const = default;
};

struct OutboxItem {
  std::string id;
  bool receipt = false;
  bool operator==(const OutboxItem&) const = default;
};

/// A record of a received frame: of a receipt (no receipt frame), of a text whose receipt frame
/// is kept (`receipt` its id), or of a text whose receipt frame was dropped (`receipt` empty).
struct SeenItem {
  std::string id;
  bool of_text = false;
  std::string receipt;
  bool operator==(const SeenItem&) const = default;
};

/// The receiving side of one sender ratchet.
struct Ratchet {
  std::uint32_t next = 0;           // the next running number expected
  std::set<std::uint32_t> kept;     // skipped numbers still readable
  bool readable(std::uint32_t g) const {
    if (g < next) return kept.contains(g);
    return g - next <= kForwardDistance;
  }
  void read(std::uint32_t g) {
    if (g < next) {
      kept.erase(g);
      return;
    }
    for (std::uint32_t j = next; j < g; ++j) {
      if (g - j <= kWindow) kept.insert(j);
    }
    std::erase_if(kept, [&](std::uint32_t k) { return g - k > kWindow; });
    next = g + 1;
  }
  bool operator==(const Ratchet&) const = default;
};

/// One party's conversation with one peer.
inline void trim_seen(std::vector<SeenItem>& seen);

struct Side {
  int pairing = -1;  // the pairing whose group this side holds; -1 without a group
  bool verified = false;
  bool changed = false;
  bool readd = false;
  bool request = false;
  std::uint64_t epoch = 0;
  std::vector<HistoryItem> history;
  std::vector<OutboxItem> outbox;
  std::vector<SeenItem> seen;
  std::uint32_t sent = 0;  // frames this side made in its pairing
  Ratchet peer_frames;     // which of the peer's frames of the pairing are readable
  Bytes key_package;       // the key package on offer, once seen (empty: not seen yet)
  std::uint64_t key_package_made = 0;  // when it was made (seconds of the simulation's clock)
  Bytes welcome;           // the Welcome this side made by inviting
  bool operator==(const Side&) const = default;

  // The side entered pairing `number` (by inviting or joining): verified, no re-add under way,
  // and no frames of that pairing made or read yet.
  void start_pairing(int number) {
    pairing = number;
    verified = true;
    readd = false;
    request = false;
    sent = 0;
    peer_frames = Ratchet{};
  }

  // The side read receipt frame `id`, of generation `generation`, for its own text `reference`:
  // the text is delivered and leaves the outbox, and the receipt is recorded as seen.
  void take_receipt(const std::string& id, std::uint32_t generation, const std::string& reference) {
    peer_frames.read(generation);
    for (HistoryItem& e : history) {
      if (e.own && e.id == reference) e.delivered = true;
    }
    std::erase_if(outbox, [&](const OutboxItem& o) { return !o.receipt && o.id == reference; });
    seen.push_back(SeenItem{id, false, ""});
    trim_seen(seen);
  }

  std::size_t pending_texts() const {
    std::size_t n = 0;
    for (const auto& o : outbox) n += o.receipt ? 0 : 1;
    return n;
  }
};

struct PartyModel {
  bool exists = false;
  std::string fingerprint;
  std::map<std::string, Side> sides;  // by peer handle
  std::string current;                // the current peer; empty for none
  Bytes first_key_package;            // offered while no peer is selected (seen once)
  bool poisoned = false;
  std::string seed;
  std::uint64_t own_epoch = 0;
  std::set<std::string> accepted;  // ids of frames this party read as new
  bool operator==(const PartyModel&) const = default;
};

/// Brings the records of received frames within their documented bounds: the newest 100, of
/// which the newest 8 texts keep their receipt frame.
inline void trim_seen(std::vector<SeenItem>& seen) {
  if (seen.size() > kSeenRecords) {
    seen.erase(seen.begin(), seen.end() - static_cast<std::ptrdiff_t>(kSeenRecords));
  }
  std::size_t kept = 0;
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
    if (!it->of_text || it->receipt.empty()) continue;
    if (++kept > kSeenReceipts) it->receipt.clear();
  }
}

}  // namespace tovir::sim
