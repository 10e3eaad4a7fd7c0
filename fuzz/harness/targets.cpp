#include "harness/targets.hpp"

#include <array>

namespace tovir::fuzz {

std::span<const Target> targets() noexcept {
  static constexpr std::array<Target, 8> kTargets{{
      {"json_reader", fuzz_json_reader},
      {"request", fuzz_request},
      {"snapshot", fuzz_snapshot},
      {"vault", fuzz_vault},
      {"payload", fuzz_payload},
      {"mls_message", fuzz_mls_message},
      {"welcome", fuzz_welcome},
      {"receive", fuzz_receive},
  }};
  return kTargets;
}

}  // namespace tovir::fuzz
