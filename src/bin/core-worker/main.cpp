#include <cstdio>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "worker/server.hpp"

int main(int argc, char** argv) {
  // `core-worker --version` prints one line and ends before anything else happens: no token is
  // read, no socket is opened, no directory is touched. Any other first argument is the port, as
  // always. The arguments are read as the worker reads them (on Windows from the UTF-16 command
  // line), so only the exact text "--version" asks for the version.
  const std::vector<std::string> args = tovir::platform::command_line_arguments(argc, argv);
  if (!args.empty() && args[0] == "--version") {
    std::fputs("core-worker " TOVIR_VERSION "\n", stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  return tovir::worker::run_worker(argc, argv);
}
