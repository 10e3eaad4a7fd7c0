// Secrets leave nothing in the worker's memory once they are no longer needed: those a refused
// request carried, and after `lock` the texts of the conversation, the passphrase and the vault
// key. Short texts matter most: a string keeps them inside itself rather than in memory it
// allocates, so containers that move or free such strings must wipe them. The tests read the
// worker's own memory through /proc, as a debugger with the right to inspect it could.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "integration/parties.hpp"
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

// Why the memory of a worker cannot be read here, or "" when it can.
std::string memory_unreadable(pid_t pid) {
  if (std::getenv("TOVIR_WORKER_COMMAND") != nullptr) return "reads the memory of a Linux worker";
  std::ifstream mem("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
  // The worker makes itself non-dumpable: only a process allowed to trace any other (root, or
  // CAP_SYS_PTRACE) may read its memory.
  if (!mem) return "reading another process's memory needs CAP_SYS_PTRACE";
  return "";
}

TEST(Secrets, RefusedRequestsLeaveNoSecretInTheWorkersMemory) {
  TempDir dir;
  Worker w(dir.path());
  if (const std::string why = memory_unreadable(w.pid()); !why.empty()) GTEST_SKIP() << why;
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

// After `lock`, nothing of the vault is left: neither the texts that were sent, received,
// listed and searched (a short one that lives inside its string objects, and a long one), nor the
// passphrase, nor the vault key.
TEST(Secrets, LockLeavesNoTextPassphraseOrKeyInTheWorkersMemory) {
  Party alice("alice");
  Party bob("bob");
  if (const std::string why = memory_unreadable(alice.worker->pid()); !why.empty()) {
    GTEST_SKIP() << why;
  }
  pair(bob, alice);

  // Unique texts: one short enough to live inside a string object, one that does not.
  const std::string short_text = "Sh9" + make_token('s').substr(0, 6);
  const std::string long_text = "Lg-" + make_token('l') + "-long-text";
  ASSERT_LE(short_text.size(), 15u);
  for (const std::string& text : {short_text, long_text}) {
    const json frame = alice.call({{"op", "send"}, {"text", text}})["frame"];
    const json event = bob.call({{"op", "receive"}, {"frame", frame}});
    EXPECT_EQ(event["text"], text);
  }
  // A few more texts, so that the history grows and moves its entries.
  for (int i = 0; i < 20; ++i) {
    const json frame = alice.call({{"op", "send"}, {"text", "filler " + std::to_string(i)}})["frame"];
    bob.call({{"op", "receive"}, {"frame", frame}});
  }
  for (Party* side : {&alice, &bob}) {
    side->status();
    side->call({{"op", "search"}, {"query", short_text}});
    side->call({{"op", "search"}, {"query", long_text}});
    side->call({{"op", "pending"}});
  }

  for (Party* side : {&alice, &bob}) {
    const auto vault = SealedVault::open(side->dir.path() / "vault.tovir", kTestPassphrase);
    ASSERT_TRUE(vault) << side->handle;
    ASSERT_NE(vault->json.find(short_text), std::string::npos);
    EXPECT_EQ(side->call({{"op", "lock"}})["locked"], true);
    const std::string memory = writable_memory(side->worker->pid());
    ASSERT_GT(memory.size(), 100'000u);
    const std::string key(vault->key.begin(), vault->key.end());
    const struct {
      const char* what;
      std::string secret;
    } secrets[] = {
        {"short text", short_text},
        {"long text", long_text},
        {"passphrase", kTestPassphrase},
        {"vault key", key},
    };
    for (const auto& s : secrets) {
      std::size_t copies = 0;
      for (std::size_t at = memory.find(s.secret); at != std::string::npos;
           at = memory.find(s.secret, at + 1)) {
        ++copies;
      }
      EXPECT_EQ(copies, 0u) << side->handle << ": " << s.what;
    }
  }
}

}  // namespace
}  // namespace tovir::testing
