#include "platform/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <vector>

namespace tovir::platform {
namespace {

TEST(Random, EmptyRequestsTouchNothing) {
  random_bytes(std::span<std::uint8_t>{});
  std::array<std::uint8_t, 4> guard{1, 2, 3, 4};
  random_bytes(std::span<std::uint8_t>(guard.data(), 0));
  EXPECT_EQ(guard, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

// Small requests are served from a pooled buffer; no bytes may be handed out twice, including
// across refills and for sizes that do not divide the pool.
TEST(Random, PooledRequestsNeverRepeatBytes) {
  for (const std::size_t size : {std::size_t{16}, std::size_t{24}, std::size_t{64}, std::size_t{65}}) {
    std::set<std::vector<std::uint8_t>> seen;
    for (int i = 0; i < 200; ++i) {
      std::vector<std::uint8_t> out(size);
      random_bytes(out);
      EXPECT_TRUE(seen.insert(out).second) << "size " << size << " draw " << i;
    }
  }
}

}  // namespace
}  // namespace tovir::platform
