#include "platform/process.hpp"

#include "platform/windows/win32.hpp"

#include <werapi.h>

namespace tovir::platform {

namespace {

// Windows Error Reporting flags (werapi.h of the Windows SDK; not all are in mingw-w64's).
constexpr DWORD kWerNoHeap = 0x1;  // WER_FAULT_REPORTING_FLAG_NOHEAP
constexpr DWORD kWerNoUi = 0x20;   // WER_FAULT_REPORTING_NO_UI

// A crash ends the process at once, with the exception's code as its exit code: the system's
// own last-chance handler, which hands the process to Windows Error Reporting (and so to a dump
// of its memory), never runs.
LONG WINAPI end_without_report(EXCEPTION_POINTERS* exception) noexcept {
  const DWORD code =
      exception != nullptr && exception->ExceptionRecord != nullptr
          ? exception->ExceptionRecord->ExceptionCode
          : 1;
  ::TerminateProcess(::GetCurrentProcess(), code);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

std::expected<void, OsError> harden_process() noexcept {
  // No fault dialog, and no dialog for a missing drive or file either.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  ::SetUnhandledExceptionFilter(end_without_report);
  // Should a report be made all the same (a failure that bypasses the handler above), it carries
  // no heap and asks nobody. Best effort: a system without error reporting has nothing to limit.
  (void)::WerSetFlags(kWerNoHeap | kWerNoUi);
  return {};
}

}  // namespace tovir::platform
