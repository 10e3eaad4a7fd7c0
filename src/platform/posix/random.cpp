#include "platform/system_random.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tovir::platform::detail {

namespace {

// `size` rounded up to whole pages.
std::size_t whole_pages(std::size_t size) noexcept {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

}  // namespace

void fill_from_system(std::uint8_t* out, std::size_t size) noexcept {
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

std::uint8_t* allocate_undumped(std::size_t size) noexcept {
  void* p = ::mmap(nullptr, whole_pages(size), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) std::abort();
  // Where the kernel cannot leave it out of dumps, the process is not dumped at all anyway
  // (harden_process).
  (void)::madvise(p, whole_pages(size), MADV_DONTDUMP);
  return static_cast<std::uint8_t*>(p);
}

void free_undumped(std::uint8_t* memory, std::size_t size) noexcept {
  ::munmap(memory, whole_pages(size));
}

void run_in_forked_children(void (*handler)() noexcept) noexcept {
  if (::pthread_atfork(nullptr, nullptr, handler) != 0) std::abort();
}

}  // namespace tovir::platform::detail
