#pragma once
// Helpers for the tests of Windows facts: whether the tests run under wine, who may access a file,
// and this test program run again as a child process (for what belongs to a process: its command
// line, its environment, the locks it holds).

#ifndef _WIN32
#error "Windows only"
#endif

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#undef CreateDirectory  // windows.h's macro would rename FsOp::CreateDirectory

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovir::testing {

/// True under wine, which exports its version from ntdll. Windows facts that wine emulates
/// differently are checked only on Windows.
inline bool running_under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

/// `text` (UTF-8) as UTF-16, through the system's converter: independent of the platform code.
inline std::wstring widen(const std::string& text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        out.data(), n);
  return out;
}

/// The current user's SID as text ("S-1-5-21-...").
inline std::string current_user_sid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  ::CloseHandle(token);
  char* text = nullptr;
  ::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
  std::string out = text != nullptr ? text : "";
  ::LocalFree(text);
  return out;
}

/// Why the file or directory at `path` (UTF-8) is not accessible to the current user alone, or ""
/// when it is: its DACL must allow full access to the current user and nothing to anyone else,
/// and be protected from the parent's inheritable entries. Wine keeps no descriptor of its own: it
/// derives one from the Unix mode, which always names SYSTEM and never carries the protection, so
/// under wine those two are let pass; an entry for anyone else (Everyone, for a file readable by
/// the world) is still caught.
inline std::string owner_only_violation(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "its security descriptor cannot be read";
  }
  std::string problem;
  char* sddl = nullptr;
  ::ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1,
                                                         DACL_SECURITY_INFORMATION, &sddl, nullptr);
  const std::string shown = sddl != nullptr ? sddl : "?";
  ::LocalFree(sddl);
  const bool wine = running_under_wine();
  const std::string user = current_user_sid();
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  if (dacl == nullptr) {
    problem = "it has no DACL (everyone has access)";
  } else if (!wine && (control & SE_DACL_PROTECTED) == 0) {
    problem = "its DACL takes entries from the parent";
  } else {
    bool user_has_all = false;
    for (DWORD i = 0; i < dacl->AceCount && problem.empty(); ++i) {
      ACE_HEADER* header = nullptr;
      ::GetAce(dacl, i, reinterpret_cast<void**>(&header));
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
      char* sid = nullptr;
      ::ConvertSidToStringSidA(&ace->SidStart, &sid);
      const std::string who = sid != nullptr ? sid : "?";
      ::LocalFree(sid);
      if (who == user) {
        user_has_all = (ace->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
      } else if (!(wine && who == "S-1-5-18")) {
        problem = "it grants access to " + who;
      }
    }
    if (problem.empty() && !user_has_all) problem = "the current user lacks full access";
  }
  ::LocalFree(descriptor);
  return problem.empty() ? problem : problem + " (" + shown + ")";
}

/// This test program, run again as a child process for one test case (a DISABLED_ one, which
/// runs only when asked for), with standard input and output on pipes. The child reports on
/// standard output; closing its input is the signal some children wait for.
class SelfChild {
 public:
  /// `test` is the full name ("Suite.DISABLED_Case"); `arguments` follow GoogleTest's own on the
  /// command line, as they are (quoted by the caller). `environment`, when not empty, is the
  /// child's whole environment block: "NAME=VALUE" entries each ending in a zero character (the
  /// block's final zero is added here); otherwise the child gets this process's environment.
  SelfChild(const std::wstring& test, const std::wstring& arguments = std::wstring(),
            const std::wstring& environment = std::wstring()) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE child_in = nullptr;
    HANDLE child_out = nullptr;
    ::CreatePipe(&child_in, &input_, &inheritable, 0);
    ::CreatePipe(&output_, &child_out, &inheritable, 0);
    ::SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
    wchar_t program[MAX_PATH];
    ::GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(program) +
                           L"\" --gtest_also_run_disabled_tests --gtest_filter=" + test + L" " +
                           arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in;
    startup.hStdOutput = child_out;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    std::wstring block = environment;
    if (!block.empty()) block.push_back(L'\0');
    if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                         block.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT,
                         block.empty() ? nullptr : block.data(), nullptr, &startup, &info)) {
      process_ = info.hProcess;
      ::CloseHandle(info.hThread);
    }
    ::CloseHandle(child_in);
    ::CloseHandle(child_out);
  }
  ~SelfChild() {
    close_input();
    if (process_ != nullptr) {
      if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) ::TerminateProcess(process_, 99);
      ::CloseHandle(process_);
    }
    ::CloseHandle(output_);
  }
  SelfChild(const SelfChild&) = delete;
  SelfChild& operator=(const SelfChild&) = delete;

  bool started() const { return process_ != nullptr; }

  /// The next line the child writes (without its line end); nothing once the child has ended
  /// and everything it wrote has been read, or when `timeout_ms` passes first.
  std::optional<std::string> next_line(int timeout_ms = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();  // text-mode output
        return line;
      }
      DWORD available = 0;
      if (!::PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr)) {
        return std::nullopt;  // the child closed its end
      }
      if (available > 0) {
        std::string chunk(available, '\0');
        DWORD got = 0;
        if (!::ReadFile(output_, chunk.data(), available, &got, nullptr)) return std::nullopt;
        pending_.append(chunk.data(), got);
        continue;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  /// The rest of the next line that starts with `marker`; "" when there is none.
  std::string line_after(const std::string& marker, int timeout_ms = 30000) {
    for (auto line = next_line(timeout_ms); line; line = next_line(timeout_ms)) {
      if (line->starts_with(marker)) return line->substr(marker.size());
    }
    return "";
  }

  void close_input() {
    if (input_ != nullptr) ::CloseHandle(input_);
    input_ = nullptr;
  }
  /// Ends the child at once, as a crash would.
  void terminate() { ::TerminateProcess(process_, 99); }
  /// The child's exit code, or -1 when it has not ended within `timeout_ms`.
  long wait_exit(int timeout_ms = 30000) {
    if (::WaitForSingleObject(process_, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return static_cast<long>(code);
  }

 private:
  HANDLE process_ = nullptr;
  HANDLE input_ = nullptr;
  HANDLE output_ = nullptr;
  std::string pending_;
};

/// For a child: waits until the parent closes standard input.
inline void wait_for_input_to_close() {
  char c;
  DWORD got = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) && got > 0) {
  }
}

}  // namespace tovir::testing
