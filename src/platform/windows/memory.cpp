#include "platform/memory.hpp"

namespace tovir::platform {

// The Windows heap keeps freed blocks for reuse by itself (the low-fragmentation heap serves
// small blocks and large ones are decommitted only in bulk), so there is nothing to configure.
void keep_freed_memory() noexcept {}

}  // namespace tovir::platform
