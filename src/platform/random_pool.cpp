// The system's generator as random.hpp hands it out: large requests straight from the system,
// small ones from a per-thread pool. Written once for every operating system over the primitives
// of system_random.hpp.

#include <cstring>

#include "common/secure.hpp"
#include "platform/system_random.hpp"

namespace tovir::platform::detail {

namespace {

// Small requests (nonces, reuse guards, salts, key seeds) are frequent: every message asks for a
// few random bytes. They are served from a per-thread pool refilled from the system's generator,
// so each one costs a copy instead of a system call. Bytes are wiped from the pool as they are
// handed out. What the pool holds becomes keys and nonces, so it lives in memory of its own that
// crash and core dumps leave out.
constexpr std::size_t kPoolSize = 512;
constexpr std::size_t kLargestPooledRequest = 64;

struct Pool {
  std::uint8_t* bytes = nullptr;  // kPoolSize bytes from allocate_undumped, once used
  std::size_t used = kPoolSize;   // empty until first use
  ~Pool() {
    if (bytes == nullptr) return;
    secure_wipe(bytes, kPoolSize);
    free_undumped(bytes, kPoolSize);
  }
  void discard() noexcept {
    if (bytes != nullptr) secure_wipe(bytes, kPoolSize);
    used = kPoolSize;
  }
  std::uint8_t* storage() noexcept {
    if (bytes == nullptr) bytes = allocate_undumped(kPoolSize);
    return bytes;
  }
};

thread_local Pool pool;

// A forked child starts with a copy of the forking thread's pool; it must not hand out the bytes
// its parent will hand out too, so the child drops its copy. Registered on first use (not during
// static initialisation, which other files' initialisers may precede).
void drop_pool_in_forked_children() noexcept {
  static const bool registered = [] {
    run_in_forked_children([]() noexcept { pool.discard(); });
    return true;
  }();
  (void)registered;
}

}  // namespace

void system_random_bytes(std::span<std::uint8_t> out) noexcept {
  if (out.empty()) return;  // an empty span may carry a null pointer, which memcpy must not see
  if (out.size() > kLargestPooledRequest) {
    fill_from_system(out.data(), out.size());
    return;
  }
  drop_pool_in_forked_children();
  std::uint8_t* const bytes = pool.storage();
  if (kPoolSize - pool.used < out.size()) {
    fill_from_system(bytes, kPoolSize);
    pool.used = 0;
  }
  std::memcpy(out.data(), bytes + pool.used, out.size());
  secure_wipe(bytes + pool.used, out.size());
  pool.used += out.size();
}

}  // namespace tovir::platform::detail
