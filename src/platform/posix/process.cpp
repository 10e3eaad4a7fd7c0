#include "platform/process.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>

namespace tovir::platform {

std::expected<void, OsError> harden_process() noexcept {
  // No core file, whatever the limit the process was started with.
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return std::unexpected(OsError{errno});
  // Not dumpable: no core dump even where a system-wide handler ignores the limit, and the
  // process's /proc entries (memory, environment, descriptors) belong to root, so that processes
  // of the same user can neither read them nor attach to it.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return std::unexpected(OsError{errno});
  return {};
}

}  // namespace tovir::platform
