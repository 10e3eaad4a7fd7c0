// Facts of the Windows implementation that the portable tests cannot see: who may access what the
// worker creates, names beyond ASCII on their way to the UTF-16 file system, the command line read
// as UTF-16, and a variable taken out of the environment leaving no copy behind.

#ifdef _WIN32

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <winternl.h>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "unit/windows_support.hpp"

namespace tovir::platform {
namespace {

using testing::owner_only_violation;
using testing::running_under_wine;
using testing::SelfChild;
using testing::widen;

// A path's UTF-8 form (path::string() gives the ANSI code page's on Windows).
std::string utf8(const std::filesystem::path& p) {
  const std::u8string text = p.u8string();
  return std::string(text.begin(), text.end());
}

class WindowsFs : public ::testing::Test {
 protected:
  WindowsFs() {
    std::random_device rd;
    for (int attempt = 0; root.empty(); ++attempt) {
      const auto dir = std::filesystem::temp_directory_path() /
                       ("tovir-win-" + std::to_string(rd()) + std::to_string(rd()));
      if (std::filesystem::create_directory(dir)) root = utf8(dir);
      if (attempt == 100) throw std::runtime_error("no fresh temporary directory");
    }
  }
  ~WindowsFs() override {
    std::error_code ec;
    std::filesystem::remove_all(widen(root), ec);
  }
  std::string path(const std::string& name) const { return join_path(root, name); }

  std::string root;
};

TEST_F(WindowsFs, WhatTheWorkerCreatesIsAccessibleToTheCurrentUserAlone) {
  ASSERT_TRUE(create_directories(path("made\\inner")).has_value());
  auto opened = open_or_create(path("made\\inner\\vault.lock"));
  auto created = create_exclusive(path("made\\inner\\vault.tovir"));
  ASSERT_TRUE(opened && created);
  for (const std::string name :
       {"made", "made\\inner", "made\\inner\\vault.lock", "made\\inner\\vault.tovir"}) {
    EXPECT_EQ(owner_only_violation(path(name)), "") << name;
  }
  // A file made with the default descriptor is not owner-only: the check sees the difference.
  std::ofstream(std::filesystem::path(widen(path("plain")))) << "x";
  EXPECT_NE(owner_only_violation(path("plain")), "");
  // Windows passes the directory's entry on to a file made inside without a descriptor of its own
  // (wine derives a new file's descriptor from the Unix mode instead).
  if (!running_under_wine()) {
    std::ofstream(std::filesystem::path(widen(path("made\\inner\\other")))) << "x";
    EXPECT_EQ(owner_only_violation(path("made\\inner\\other")), "");
  }
}

TEST_F(WindowsFs, NamesBeyondAsciiReachTheFileSystemAsUtf16) {
  const std::string directory = "vault-Z\xc3\xbcrich-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x98\x80";
  const std::wstring wide_directory = L"vault-Z\u00fcrich-\u65e5\u672c-\U0001F600";
  ASSERT_TRUE(create_directories(path(directory + "\\\xce\xb1")).has_value());
  auto file = create_exclusive(path(directory + "\\\xce\xb1\\d\xc3\xa9j\xc3\xa0"));
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(write_to_file(*file, as_bytes("x")).has_value());
  file->close();

  // The names on disk, looked up with UTF-16 spelled independently of the code under test.
  const std::wstring on_disk = widen(root) + L"\\" + wide_directory + L"\\\u03b1\\d\u00e9j\u00e0";
  EXPECT_NE(::GetFileAttributesW(on_disk.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(list_directory(root).value(), std::vector<std::string>{directory});
  EXPECT_EQ(list_directory(path(directory + "\\\xce\xb1")).value(),
            std::vector<std::string>{"d\xc3\xa9j\xc3\xa0"});
  ASSERT_TRUE(rename_replace(path(directory + "\\\xce\xb1\\d\xc3\xa9j\xc3\xa0"),
                             path(directory + "\\\xe2\x82\xac"))
                  .has_value());
  EXPECT_TRUE(path_exists(path(directory + "\\\xe2\x82\xac")));
  EXPECT_EQ(read_up_to(*open_read_only(path(directory + "\\\xe2\x82\xac")), 10).value(),
            Bytes{'x'});
  // Malformed UTF-8 names nothing: refused before any call.
  EXPECT_EQ(create_exclusive(path("bad\xff")).error(), FsError::Other);
}

TEST_F(WindowsFs, DirectoriesOpenForSyncingAndFilesDoNot) {
  std::ofstream(std::filesystem::path(widen(path("file")))) << "x";
  EXPECT_TRUE(open_directory(root).has_value());
  EXPECT_EQ(open_directory(path("file")).error(), FsError::NotDirectory);
  EXPECT_EQ(open_directory(path("missing")).error(), FsError::NotFound);
  // Replacing a directory with a file is refused; the file stays where it was.
  std::filesystem::create_directory(widen(path("dir")));
  EXPECT_FALSE(rename_replace(path("file"), path("dir")).has_value());
  EXPECT_TRUE(path_exists(path("file")));
}

// --- Sockets ------------------------------------------------------------------------------------

// On Windows SO_REUSEADDR lets a socket bind a port that another one is listening on, and then
// either may get the connections. The worker's listener shuts every such socket out. (Under wine
// this holds whatever the listener asks for: Linux never lets a second socket bind a port that
// one is listening on.)
TEST(WindowsNet, NoOtherSocketCanTakeTheListenersPort) {
  init_sockets();
  auto listener = listen_loopback(0, 16);
  ASSERT_TRUE(listener);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(*local_port(*listener));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const bool reuse : {false, true}) {
    const SOCKET other = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(other, INVALID_SOCKET);
    const BOOL on = TRUE;
    if (reuse) {
      ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    }
    EXPECT_NE(::bind(other, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0)
        << (reuse ? "with SO_REUSEADDR" : "plain");
    ::closesocket(other);
  }
}

// --- The command line ---------------------------------------------------------------------------

std::string hex(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Child: prints every argument after the program name as hex, then "END:".
TEST(WindowsCommandLine, DISABLED_PrintArguments) {
  for (const std::string& argument : command_line_arguments(__argc, __argv)) {
    std::printf("ARG:%s\n", hex(argument).c_str());
  }
  std::printf("END:\n");
  std::fflush(stdout);
}

TEST(WindowsCommandLine, ArgumentsArriveAsUtf8WhateverTheCodePage) {
  // The quoting follows the system's rules: quotes around blanks, \" for a quote.
  SelfChild child(L"WindowsCommandLine.DISABLED_PrintArguments",
                  L"plain \"with blank\" Z\u00fcrich \u65e5\u672c\u8a9e \U0001F600 \"\" a\\\"b "
                  L"C:\\dir\\");
  ASSERT_TRUE(child.started());
  std::vector<std::string> arguments;
  for (auto line = child.next_line(); line && *line != "END:"; line = child.next_line()) {
    if (line->starts_with("ARG:")) arguments.push_back(line->substr(4));
  }
  const std::vector<std::string> expected = {
      "plain", "with blank", "Z\xc3\xbcrich", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
      "\xf0\x9f\x98\x80", "", "a\"b", "C:\\dir\\"};
  ASSERT_GE(arguments.size(), expected.size());
  // GoogleTest's own options come first.
  const std::vector<std::string> tail(arguments.end() - static_cast<std::ptrdiff_t>(expected.size()),
                                      arguments.end());
  std::vector<std::string> expected_hex;
  for (const auto& e : expected) expected_hex.push_back(hex(e));
  EXPECT_EQ(tail, expected_hex);
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST(WindowsCommandLine, AnArgumentThatIsNotUnicodeStopsTheProcess) {
  // An unpaired surrogate: no UTF-8 form exists.
  SelfChild child(L"WindowsCommandLine.DISABLED_PrintArguments", std::wstring(L"80") + L'\xD800');
  ASSERT_TRUE(child.started());
  for (auto line = child.next_line(); line; line = child.next_line()) EXPECT_NE(*line, "END:");
  const long code = child.wait_exit();
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1);
}

// --- The environment ----------------------------------------------------------------------------

constexpr const char* kVariable = "TOVIR_TEST_SECRET";
constexpr const wchar_t* kWideVariable = L"TOVIR_TEST_SECRET";

// The process's environment block as the system keeps it (the field that follows the documented
// part of RTL_USER_PROCESS_PARAMETERS), with all the memory allocated to it past its end: what
// another process reading this one's memory would find there. Windows gives the block a memory
// region of its own; wine takes it from the process heap.
std::wstring_view environment_block() {
  const auto* parameters = NtCurrentTeb()->ProcessEnvironmentBlock->ProcessParameters;
  const auto* block = *reinterpret_cast<wchar_t* const*>(
      reinterpret_cast<const char*>(parameters) + sizeof(RTL_USER_PROCESS_PARAMETERS));
  std::size_t bytes = 0;
  if (running_under_wine()) {
    bytes = ::HeapSize(::GetProcessHeap(), 0, block);
  } else {
    MEMORY_BASIC_INFORMATION region{};
    ::VirtualQuery(block, &region, sizeof region);
    bytes = static_cast<std::size_t>(static_cast<const char*>(region.BaseAddress) +
                                     region.RegionSize - reinterpret_cast<const char*>(block));
  }
  return std::wstring_view(block, bytes / sizeof(wchar_t));
}

template <class Char>
bool array_mentions(Char** entries, std::basic_string_view<Char> text) {
  for (Char** e = entries; e != nullptr && *e != nullptr; ++e) {
    if (std::basic_string_view<Char>(*e).find(text) != std::basic_string_view<Char>::npos) {
      return true;
    }
  }
  return false;
}

TEST(WindowsEnv, ATakenVariableLeavesNoCopyInTheProcess) {
  // Set through the C runtime, which keeps its own copies (narrow and wide) besides the
  // system's block.
  const std::wstring value = L"Tok3n-\u00c4\u00e9-" + std::wstring(48, L'q') + L"-end";
  const std::string utf8 = "Tok3n-\xc3\x84\xc3\xa9-" + std::string(48, 'q') + "-end";
  ASSERT_EQ(::_wputenv((std::wstring(kWideVariable) + L"=" + value).c_str()), 0);
  ASSERT_NE(::_wgetenv(kWideVariable), nullptr);
  ASSERT_NE(std::getenv(kVariable), nullptr);
  ASSERT_NE(environment_block().find(value), std::wstring_view::npos);

  auto taken = take_env(kVariable);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(std::string(taken->data(), taken->size()), utf8);

  EXPECT_FALSE(env_present(kVariable));
  EXPECT_EQ(::GetEnvironmentVariableW(kWideVariable, nullptr, 0), 0u);
  EXPECT_EQ(std::getenv(kVariable), nullptr);
  EXPECT_EQ(::_wgetenv(kWideVariable), nullptr);
  // No trace of the value, or of the variable's name, in the runtime's arrays; none of the value
  // in the memory of the system's block, past its end included. (Copies that the C runtime took
  // at start-up and freed, and those the test's own setting made, lie in freed heap memory out
  // of anyone's reach.)
  const std::wstring_view middle(value.data() + 4, 40);
  EXPECT_FALSE(array_mentions(_wenviron, middle));
  EXPECT_FALSE(array_mentions(_wenviron, std::wstring_view(kWideVariable)));
  const std::string narrow_middle(40, 'q');
  EXPECT_FALSE(array_mentions(_environ, std::string_view(narrow_middle)));
  EXPECT_FALSE(array_mentions(_environ, std::string_view(kVariable)));
  EXPECT_EQ(environment_block().find(middle), std::wstring_view::npos);

  EXPECT_EQ(take_env(kVariable).error(), EnvError::NotPresent);
}

constexpr const wchar_t* kTwiceEntries[] = {L"TOVIR_TEST_TWICE=first-value-0123456789",
                                            L"TOVIR_TEST_TWICE=second-value-9876543210"};

// Child: takes TOVIR_TEST_TWICE, given twice in its environment, and reports what it took and
// what is left of either entry.
TEST(WindowsEnv, DISABLED_TakeAVariableGivenTwice) {
  auto taken = take_env("TOVIR_TEST_TWICE");
  std::printf("TAKEN:%s\n", taken ? std::string(taken->data(), taken->size()).c_str() : "-");
  std::printf("PRESENT:%d\n", env_present("TOVIR_TEST_TWICE") ? 1 : 0);
  const std::wstring_view block = environment_block();
  std::printf("FIRST:%d\n", block.find(L"first-value") != std::wstring_view::npos ? 1 : 0);
  std::printf("SECOND:%d\n", block.find(L"second-value") != std::wstring_view::npos ? 1 : 0);
  std::printf("END:\n");
  std::fflush(stdout);
}

TEST(WindowsEnv, AVariableGivenTwiceIsTakenOnceAndNeitherEntryIsLeft) {
  // The child's block: this process's environment and the variable twice (the first counts).
  std::wstring block;
  if (wchar_t* own = ::GetEnvironmentStringsW(); own != nullptr) {
    for (const wchar_t* entry = own; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      block.append(entry).push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(own);
  }
  for (const wchar_t* entry : kTwiceEntries) block.append(entry).push_back(L'\0');
  SelfChild child(L"WindowsEnv.DISABLED_TakeAVariableGivenTwice", L"", block);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.line_after("TAKEN:"), "first-value-0123456789");
  EXPECT_EQ(child.line_after("PRESENT:"), "0");
  EXPECT_EQ(child.line_after("FIRST:"), "0");
  EXPECT_EQ(child.line_after("SECOND:"), "0");
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST(WindowsEnv, ValuesAreReadAsUtf16) {
  struct Case {
    std::wstring value;
    std::optional<std::string> taken;  // nothing: refused as not Unicode, and left in place
  };
  const Case cases[] = {
      {std::wstring(), std::string()},
      {std::wstring(300, L'\u65e5'), [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "\xe6\x97\xa5";
         return s;
       }()},
      {std::wstring{L'a', L'b', L'\xD800', L'c', L'd'}, std::nullopt},
      {std::wstring{L'\xDC00'}, std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(::SetEnvironmentVariableW(kWideVariable, c.value.c_str()));
    auto taken = take_env(kVariable);
    if (c.taken) {
      ASSERT_TRUE(taken.has_value()) << c.taken->size();
      EXPECT_EQ(std::string(taken->data(), taken->size()), *c.taken);
      EXPECT_FALSE(env_present(kVariable));
    } else {
      ASSERT_FALSE(taken.has_value());
      EXPECT_EQ(taken.error(), EnvError::NotUnicode);
      EXPECT_TRUE(env_present(kVariable));
      ::SetEnvironmentVariableW(kWideVariable, nullptr);
    }
  }
}

}  // namespace
}  // namespace tovir::platform

#endif  // _WIN32
