#pragma once
// Waiting up to an overall deadline in bounded rounds, for the blocking calls of the tools' side
// (read_some, send_all).

#include <algorithm>
#include <climits>
#include <cstdint>

#include "platform/clock.hpp"

namespace tovir::platform::detail {

/// What one bounded wait found.
enum class WaitRound { Ready, NotYet, Failed };

/// Waits until `wait_once` reports readiness (true), or until the monotonic deadline
/// (milliseconds of monotonic_ms) has come or a wait fails (false). `wait_once(timeout_ms)` is
/// given what is left of the deadline, at least 1 and at most INT_MAX milliseconds, and may come
/// back early without readiness (NotYet: a signal, or a wake-up for nothing): the next round
/// then waits for what is left. A deadline that has already come waits for nothing.
template <class WaitOnce>
bool wait_until(std::int64_t deadline_ms, WaitOnce&& wait_once) {
  while (true) {
    const std::int64_t left = deadline_ms - monotonic_ms();
    if (left <= 0) return false;
    switch (wait_once(static_cast<int>(std::min<std::int64_t>(left, INT_MAX)))) {
      case WaitRound::Ready:
        return true;
      case WaitRound::Failed:
        return false;
      case WaitRound::NotYet:
        break;
    }
  }
}

}  // namespace tovir::platform::detail
