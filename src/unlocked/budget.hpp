#pragma once
// The byte budget of what the worker keeps for itself.
//
// A vault holds at most 4 MiB of JSON. Part of it is the user's: the history and the outbox,
// which the user empties (delete_local_history, and handing receipts over). The rest the worker
// keeps for itself, per conversation: the records of received frames, the key package it offers,
// the Welcome it made, and the MLS state of the group (tree, secrets, kept message keys). Each of
// these has a bound in bytes, so that the worker's records of all 32 conversations together never
// take more than kWorkerShare, and the user's deletions always leave room to send and receive in
// every conversation and to add a new contact.
//
// The arithmetic, in JSON bytes (a byte string costs up to four bytes per byte: three digits and
// a comma), with the longest handles and a peer at every bound of mls/peer_bounds.hpp. A side
// that joined the peer's group keeps the peer's group id and extensions; a side that invited keeps
// its Welcome.
//
//   record                       bound                                      joined   invited
//   records of received frames   100 frames; the newest 8 texts with their  18,300    18,300
//                                receipt frame (at most 292 bytes: 8 x
//                                1,250), the others their id (92 x 90)
//   ids of deleted own texts     none kept (delete_local_history drops           0         0
//                                those an older version kept)
//   key package                  ours, 303 bytes with the longest handle     1,010     1,010
//   saved Welcome                ours, with the peer's leaf at its bounds        -     4,100
//   group record                 group id, extensions, tree of up to 4       5,900     4,000
//                                leaves, the peer's leaf at its bounds
//                                non-blank parent nodes and their keys       1,300         -
//   secret tree                  with the 5 kept message keys of the window  1,750     1,750
//   the conversation record      handle, peer key, flags                       550       550
//   ------------------------------------------------------------------------------------------
//                                                                           28,810    29,710
//
// Both within kConversationBudget (32,768). A conversation waiting for its pairing keeps its key
// package with the private keys instead (2,700). 32 conversations take at most 32 x 32,768 =
// 1 MiB = kWorkerShare, a quarter of the vault; the identity's own records (handle, signature key
// pair, recovery seed) take under 3,500 more, within what the conversations leave. Measured in
// the worst case (tests/unit/unlocked/budget_test.cpp): 26,271 bytes in the largest
// conversation, 836,043 for all 32 and the identity.

#include <cstddef>

#include "unlocked/limits.hpp"
#include "unlocked/snapshot.hpp"

namespace tovir {

/// Records of received frames kept per conversation. A repeat of one of these frames is answered
/// as a duplicate; an older frame handed over again is refused (its key was used up).
inline constexpr std::size_t kMaxSeenRecords = 100;
/// Of those, the newest records of texts that keep their receipt frame, so that a repeat of a
/// recent text is answered with the same receipt. An older text's record keeps only its id (and
/// an empty receipt), and a repeat of it is answered with a fresh receipt frame.
inline constexpr std::size_t kMaxSeenReceipts = 8;

/// The bound of the worker's own records in one conversation, and in all of them.
inline constexpr std::size_t kConversationBudget = 32 * 1024;
inline constexpr std::size_t kWorkerShare = kMaxPeers * kConversationBudget;
static_assert(kWorkerShare <= kMaxSnapshotLength / 4);

/// The most one received frame can add to the vault: a text of 4000 bytes written with escapes
/// (six bytes each at worst), its history entry, its record, its receipt frame in the record and
/// in the outbox, and the group's kept keys. Receiving refuses to read a frame while the vault has
/// less room than this.
inline constexpr std::size_t kRoomForAReceivedFrame = 32 * 1024;

/// Brings the records of received frames of `c` within their bounds: the newest kMaxSeenRecords
/// records stay, and of those only the newest kMaxSeenReceipts receipt frames; older records of
/// texts keep their id and an empty receipt. Records of receipts (no receipt frame) are kept as
/// they are.
void trim_seen(Conversation& c);

/// True when `record` is one of a text whose receipt frame is no longer kept.
inline bool receipt_dropped(const SeenEnvelope& record) noexcept {
  return record.receipt.has_value() && record.receipt->empty();
}

}  // namespace tovir
