#include "platform/system_random.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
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
// What the pool holds becomes keys and nonces, so it lives on a page of its own that core dumps
// leave out.
constexpr std::size_t kPoolSize = 512;
constexpr std::size_t kLargestPooledRequest = 64;

struct Pool {
  std::uint8_t* bytes = nullptr;  // kPoolSize bytes at the start of the pool's own page
  std::size_t page = 0;
  std::size_t used = kPoolSize;  // empty until first use
  ~Pool() {
    if (bytes == nullptr) return;
    secure_wipe(bytes, kPoolSize);
    ::munmap(bytes, page);
  }
  void discard() noexcept {
    if (bytes != nullptr) secure_wipe(bytes, kPoolSize);
    used = kPoolSize;
  }
  std::uint8_t* storage() noexcept {
    if (bytes == nullptr) {
      page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
      void* p = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) std::abort();
      // Where the kernel cannot leave it out of dumps, the process is not dumped at all anyway
      // (harden_process).
      (void)::madvise(p, page, MADV_DONTDUMP);
      bytes = static_cast<std::uint8_t*>(p);
    }
    return bytes;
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

namespace detail {

void system_random_bytes(std::span<std::uint8_t> out) noexcept {
  if (out.empty()) return;  // an empty span may carry a null pointer, which memcpy must not see
  if (out.size() > kLargestPooledRequest) {
    fill_from_os(out.data(), out.size());
    return;
  }
  drop_pool_in_forked_children();
  std::uint8_t* const bytes = pool.storage();
  if (kPoolSize - pool.used < out.size()) {
    fill_from_os(bytes, kPoolSize);
    pool.used = 0;
  }
  std::memcpy(out.data(), bytes + pool.used, out.size());
  secure_wipe(bytes + pool.used, out.size());
  pool.used += out.size();
}

}  // namespace detail

}  // namespace tovir::platform
