#include "platform/random.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/secure.hpp"

namespace tovir::platform {

namespace {

void fill_from_os(std::uint8_t* out, std::size_t size) noexcept {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

// Small requests (nonces, reuse guards, salts, key seeds) are frequent: every message asks for a
// few random bytes. They are served from a per-thread pool refilled from the kernel, so each one
// costs a copy instead of a system call. Bytes are wiped from the pool as they are handed out.
constexpr std::size_t kPoolSize = 512;
constexpr std::size_t kLargestPooledRequest = 64;

struct Pool {
  std::array<std::uint8_t, kPoolSize> bytes{};
  std::size_t used = kPoolSize;  // empty until first use
  ~Pool() { secure_wipe(bytes.data(), bytes.size()); }
  void discard() noexcept {
    secure_wipe(bytes.data(), bytes.size());
    used = kPoolSize;
  }
};

thread_local Pool pool;

// A forked child starts with a copy of the forking thread's pool; it must not hand out the bytes
// its parent will hand out too, so the child drops its copy. Registered on first use (not during
// static initialisation, which other files' initialisers may precede).
void drop_pool_in_forked_children() noexcept {
  static const bool registered =
      ::pthread_atfork(nullptr, nullptr, [] { pool.discard(); }) == 0;
  if (!registered) std::abort();
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) noexcept {
  if (out.empty()) return;  // an empty span may carry a null pointer, which memcpy must not see
  if (out.size() > kLargestPooledRequest) {
    fill_from_os(out.data(), out.size());
    return;
  }
  drop_pool_in_forked_children();
  if (kPoolSize - pool.used < out.size()) {
    fill_from_os(pool.bytes.data(), kPoolSize);
    pool.used = 0;
  }
  std::memcpy(out.data(), pool.bytes.data() + pool.used, out.size());
  secure_wipe(pool.bytes.data() + pool.used, out.size());
  pool.used += out.size();
}

}  // namespace tovir::platform
