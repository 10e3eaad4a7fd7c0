#include "platform/random.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tovir::platform {
namespace {

TEST(Random, EmptyRequestsTouchNothing) {
  random_bytes(std::span<std::uint8_t>{});
  std::array<std::uint8_t, 4> guard{1, 2, 3, 4};
  random_bytes(std::span<std::uint8_t>(guard.data(), 0));
  EXPECT_EQ(guard, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

// A replacement source serves every draw, small (pooled) and large alike, and removing it brings
// the system's generator back.
TEST(Random, ReplacementSourceServesEveryDrawUntilRemoved) {
  struct Counting : RandomSource {
    std::uint8_t next = 0;
    void fill(std::span<std::uint8_t> out) noexcept override {
      for (auto& b : out) b = next++;
    }
  } source;
  set_random_source(&source);
  std::array<std::uint8_t, 4> small{};
  std::vector<std::uint8_t> large(100);
  random_bytes(small);
  random_bytes(large);
  set_random_source(nullptr);
  EXPECT_EQ(small, (std::array<std::uint8_t, 4>{0, 1, 2, 3}));
  EXPECT_EQ(large.front(), 4);
  EXPECT_EQ(large.back(), 103);
  std::vector<std::uint8_t> system(100);
  random_bytes(system);
  EXPECT_EQ(source.next, 104);  // the system's generator again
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

#ifndef _WIN32
// A forked child must not hand out the pooled bytes its parent hands out next. (Windows has no
// fork: a new process starts with a pool of its own.)
TEST(Random, ForkedChildDrawsOtherBytesThanItsParent) {
  std::array<std::uint8_t, 16> first{};
  random_bytes(first);  // fills this thread's pool
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::array<std::uint8_t, 16> drawn{};
    random_bytes(drawn);
    const bool sent = ::write(pipe_fds[1], drawn.data(), drawn.size()) ==
                      static_cast<ssize_t>(drawn.size());
    ::_exit(sent ? 0 : 1);
  }
  std::array<std::uint8_t, 16> parent{};
  random_bytes(parent);
  std::array<std::uint8_t, 16> from_child{};
  ASSERT_EQ(::read(pipe_fds[0], from_child.data(), from_child.size()),
            static_cast<ssize_t>(from_child.size()));
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_NE(parent, from_child);
}

// The kilobytes of this process's memory that core dumps leave out (mappings flagged "dd").
std::size_t kilobytes_left_out_of_dumps() {
  std::ifstream smaps("/proc/self/smaps");
  std::size_t total = 0;
  std::size_t size = 0;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name == "Size:") fields >> size;
    if (name != "VmFlags:") continue;
    for (std::string flag; fields >> flag;) {
      if (flag == "dd") total += size;
    }
  }
  return total;
}

// The pool holds what becomes keys and nonces: a core dump must not.
TEST(Random, ThePoolIsLeftOutOfCoreDumps) {
  std::size_t before = 0;
  std::size_t during = 0;
  // A new thread draws from a new pool.
  std::thread([&] {
    before = kilobytes_left_out_of_dumps();
    std::array<std::uint8_t, 16> drawn{};
    random_bytes(drawn);
    during = kilobytes_left_out_of_dumps();
  }).join();
  EXPECT_GE(during, before + 4);
}
#endif

}  // namespace
}  // namespace tovir::platform
