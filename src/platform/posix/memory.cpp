#include "platform/memory.hpp"

#include <malloc.h>

namespace tovir::platform {

namespace {
// Blocks of any size come from the heap, and up to this much free memory stays in it.
constexpr int kRetainedFreeMemory = 64 * 1024 * 1024;
}  // namespace

void keep_freed_memory() noexcept {
  ::mallopt(M_MMAP_MAX, 0);
  ::mallopt(M_TRIM_THRESHOLD, kRetainedFreeMemory);
}

}  // namespace tovir::platform
