// Secrets a refused request carried leave nothing in the worker's memory: short ones too, which a
// string keeps inside itself rather than in memory it allocates. The test reads the worker's own
// memory through /proc, as an attacker on the machine with the same rights could.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "integration/worker_harness.hpp"

namespace tovir::testing {
namespace {

using nlohmann::json;

// Every byte of the process's readable and writable memory (heap, stacks, data). Mappings larger
// than 4 GiB are reserved address space, not data (a sanitizer's shadow memory), and are skipped.
std::string writable_memory(pid_t pid) {
  constexpr std::uint64_t kLargestMapping = std::uint64_t{4} << 30;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::ifstream mem("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
  std::string all;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    const auto dash = range.find('-');
    const std::uint64_t from = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (to - from > kLargestMapping) continue;
    std::string chunk(to - from, '\0');
    mem.clear();
    mem.seekg(static_cast<std::streamoff>(from));
    mem.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (mem.gcount() > 0) all.append(chunk.data(), static_cast<std::size_t>(mem.gcount()));
    all.push_back('\0');  // no match spans two mappings
  }
  return all;
}

TEST(Secrets, RefusedRequestsLeaveNoSecretInTheWorkersMemory) {
  if (std::getenv("TOVIR_WORKER_COMMAND") != nullptr) {
    GTEST_SKIP() << "reads the memory of a Linux worker process";
  }
  ScratchDir dir;
  Worker w(dir.path());
  // Each secret is short enough to live inside its string object, and unique to its case.
  struct Case {
    std::string secret;
    std::string line;  // the request, refused before or while it is decoded
  };
  const std::string bad_token(64, 'x');
  const auto with = [](const std::string& token, const json& command) {
    return json{{"auth", token}, {"command", command}}.dump();
  };
  std::vector<Case> cases = {
      {"Pw1-wrongtoken", ""},    // a passphrase sent with a wrong token
      {"Pw2-extramembr", ""},    // a passphrase in a command with an extra member
      {"Sd3-badepoch00", ""},    // a seed read before the epoch fails to decode
      {"Tx4-wrongtoken", ""},    // a text sent with a wrong token
      {"Qy5-nestedbad0", ""},    // a query inside a nested command that fails
  };
  cases[0].line = with(bad_token, {{"op", "open"}, {"passphrase", cases[0].secret}});
  cases[1].line = with(w.token(), {{"op", "open"}, {"passphrase", cases[1].secret}, {"x", 1}});
  cases[2].line = R"({"auth":")" + w.token() +
                  R"(","command":{"op":"store_recovery_seed","seed":")" + cases[2].secret +
                  R"(","epoch":-1}})";
  cases[3].line = with(bad_token, {{"op", "send"}, {"text", cases[3].secret}});
  cases[4].line = R"({"auth":")" + w.token() +
                  R"(","command":{"op":"conversation","peer":"bob","command":{"op":"send","text":")" +
                  cases[4].secret + R"(","more":1}}})";
  for (const Case& c : cases) {
    EXPECT_EQ(w.request_line(c.line), R"({"error":"local_authentication_required","ok":false})");
  }
  EXPECT_EQ(w.call({{"op", "ping"}})["ready"], true);
  const std::string memory = writable_memory(w.pid());
  ASSERT_GT(memory.size(), 100'000u);
  for (const Case& c : cases) {
    EXPECT_EQ(memory.find(c.secret), std::string::npos) << c.secret;
  }
  // The token itself is in memory (the worker needs it), but its environment variable is gone
  // entirely, name and value, from the initial environment block.
  std::ifstream in("/proc/" + std::to_string(w.pid()) + "/environ", std::ios::binary);
  const std::string environ_block(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(environ_block.find("TOVIR_CORE_TOKEN"), std::string::npos);
  EXPECT_EQ(environ_block.find(w.token()), std::string::npos);
}

}  // namespace
}  // namespace tovir::testing
