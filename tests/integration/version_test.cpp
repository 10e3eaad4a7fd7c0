// `--version` of both programs: one line with the program's name and the project's version, exit
// status 0, and nothing else done. Every other first argument keeps its old meaning.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace tovir::testing {
namespace {

struct Output {
  int status = -1;
  std::string out;
  std::string err;
};

std::string drain(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // A Windows program writes text-mode line ends.
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}

// Runs `command` with `args` to its end, without TOVIR_CORE_TOKEN in its environment, and
// returns its exit status and both output streams (each far below a pipe's capacity).
Output run(const std::vector<std::string>& command, const std::vector<std::string>& args) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("TOVIR_CORE_TOKEN=")) env_strings.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = command;
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // A Windows worker starts under wine, which takes a few seconds the first time.
  const Exit exit = reap(pid, 60'000);
  Output output;
  output.status = exit.status;
  output.out = drain(out_pipe[0]);
  output.err = drain(err_pipe[0]);
  return output;
}

struct VersionCase {
  const char* name;
  bool worker;  // core-worker, or else tovir-ctl
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

TEST(Version, BothProgramsPrintOneLineAndDoNothingElse) {
  TempDir dir;
  // A vault directory that does not exist yet: --version must not create it.
  const std::filesystem::path vault = dir.path() / "vault";
  const std::string worker_line = "core-worker " TOVIR_VERSION "\n";
  const std::string ctl_line = "tovir-ctl " TOVIR_VERSION "\n";
  const std::string invalid_digit = "Error: invalid digit found in string\n";
  const VersionCase cases[] = {
      // No token is set: any start-up beyond the arguments would fail on it.
      {"worker alone", true, {"--version"}, 0, worker_line, ""},
      {"worker, further arguments ignored", true, {"--version", "7000", vault.string()}, 0,
       worker_line, ""},
      // Anything but the exact text is still a port, and still refused as one.
      {"worker, one dash", true, {"-version", vault.string()}, 1, "", invalid_digit},
      {"worker, capital", true, {"--Version", vault.string()}, 1, "", invalid_digit},
      {"worker, trailing blank", true, {"--version ", vault.string()}, 1, "", invalid_digit},
      {"ctl alone", false, {"--version"}, 0, ctl_line, ""},
      {"ctl, further arguments ignored", false, {"--version", "--port", "1", "ping"}, 0, ctl_line,
       ""},
      // After other options it is an unknown option, as before.
      {"ctl, after an option", false, {"--port", "1", "--version", "x"}, 2, "",
       "tovir-ctl: unknown option --version\n"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> command =
        c.worker ? worker_command() : std::vector<std::string>{ctl_path()};
    const Output output = run(command, c.args);
    EXPECT_EQ(output.status, c.status) << c.name;
    EXPECT_EQ(output.out, c.out) << c.name;
    EXPECT_EQ(output.err, c.err) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(vault));
}

}  // namespace
}  // namespace tovir::testing
