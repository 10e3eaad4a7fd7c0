#pragma once
// The limits of an unlocked vault, defined once for every module that enforces them.

#include <cstddef>

#include "vault/sealing.hpp"

namespace tovir {

/// Limits every snapshot meets. Opening refuses a snapshot beyond them. The user's lists (history
/// and outbox) are never cut short: the operations that grow them refuse a change that would
/// exceed them. The worker's own records are kept far below the last two, by budget.hpp; opening
/// still accepts what older versions wrote.
inline constexpr std::size_t kMaxHistoryEntries = 500;   // per conversation
inline constexpr std::size_t kMaxOutboxEntries = 500;    // per conversation
inline constexpr std::size_t kMaxSeenEntries = 1000;     // per conversation
inline constexpr std::size_t kMaxDeletedSentIds = 1000;  // per conversation
inline constexpr std::size_t kMaxPeers = 32;             // the current peer plus conversations
inline constexpr std::size_t kMaxSnapshotLength = vault::kMaxPlaintextLength;  // JSON bytes
/// The largest MLS message exchanged with a peer: a frame sent or received, a key package or a
/// Welcome received.
inline constexpr std::size_t kMaxMessageSize = 16384;

}  // namespace tovir
