// Hardening the process: what the system would otherwise dump or show of the worker's memory.

#include "platform/process.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/windows/win32.hpp"
#else
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tovir::platform {
namespace {

#ifndef _WIN32
// In a child, since it lasts for the rest of the process's life.
TEST(Process, HardenedProcessesAreNotDumpableAndWriteNoCore) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit plenty{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_CORE, &plenty);  // as a caller might start it (may be refused: no matter)
    if (!harden_process()) ::_exit(1);
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) {
      ::_exit(2);
    }
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: refused, 2: core limit, 3: still dumpable";
}
#else
TEST(Process, HardenedProcessesShowNoFaultDialogAndSkipTheSystemsCrashHandler) {
  const LPTOP_LEVEL_EXCEPTION_FILTER before = ::SetUnhandledExceptionFilter(nullptr);
  ::SetUnhandledExceptionFilter(before);
  ASSERT_TRUE(harden_process());
  EXPECT_NE(::GetErrorMode() & SEM_NOGPFAULTERRORBOX, 0u);
  EXPECT_NE(::GetErrorMode() & SEM_FAILCRITICALERRORS, 0u);
  const LPTOP_LEVEL_EXCEPTION_FILTER after = ::SetUnhandledExceptionFilter(before);
  EXPECT_NE(after, before);
  EXPECT_NE(after, nullptr);
}
#endif

}  // namespace
}  // namespace tovir::platform
