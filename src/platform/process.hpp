#pragma once
// Keeping the worker's memory to itself: what the operating system would otherwise write out or
// show of a process that holds the vault key, MLS secrets and message texts.

#include <expected>

#include "platform/net.hpp"

namespace tovir::platform {

/// Makes the process keep its memory to itself for the rest of its life: no core dump or error
/// report dump of it is written, and on Linux other processes of the same user can no longer
/// attach to it or read its memory or environment (only a process allowed to trace any other can).
/// Call once, first thing at start.
[[nodiscard]] std::expected<void, OsError> harden_process() noexcept;

}  // namespace tovir::platform
