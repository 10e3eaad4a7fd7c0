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
// a comma; 3.6 on average):
//
//   record                          bound                                    JSON bytes
//   records of received frames      100 ids, the newest 8 with their          8 x 1,300
//                                   receipt frame                           + 92 x 90  = 18,700
//   ids of deleted own texts        none kept (older vaults' are dropped by        0
//                                   delete_local_history)
//   key package on offer            ours: fixed profile, handle <= 27 bytes,   2,600
//                                   with its private keys while on offer
//   saved Welcome                   ours: our group, the peer's leaf bounded   4,800
//   group state and message keys    the peer's fields bounded at the door      9,600
//                                   (mls/peer_bounds.hpp); 5 kept keys
//   conversation record itself      handle, keys, flags, group id              1,300
//   ------------------------------------------------------------------------------------------
//   per conversation                                             kConversationBudget 32,768
//   x 32 conversations = 1,048,576 = kWorkerShare, a quarter of the vault; the identity's own
//   records (handle, signature key pair, recovery seed) take under 1,000 more.
//
// A key package on offer and a group never exist together in one conversation (the pairing uses
// the key package up), nor a saved Welcome without a group, so the rows above overstate the sum.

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
