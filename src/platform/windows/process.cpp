#include "platform/process.hpp"

#include "platform/windows/win32.hpp"

namespace tovir::platform {

namespace {

// Windows Error Reporting flags and the call that sets them (werapi.h of the Windows SDK;
// mingw-w64's copy of that header does not compile). The call is looked up, so that a system
// without it still runs the worker.
constexpr DWORD kWerNoHeap = 0x1;  // WER_FAULT_REPORTING_FLAG_NOHEAP
constexpr DWORD kWerNoUi = 0x20;   // WER_FAULT_REPORTING_NO_UI
using WerSetFlagsCall = HRESULT(WINAPI*)(DWORD);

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
  if (const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll")) {
    if (const auto set_flags = reinterpret_cast<WerSetFlagsCall>(
            reinterpret_cast<void*>(::GetProcAddress(kernel32, "WerSetFlags")))) {
      (void)set_flags(kWerNoHeap | kWerNoUi);
    }
  }
  return {};
}

}  // namespace tovir::platform
