// The Windows worker and the Linux worker side by side, as two people's machines would run them:
// they pair and talk in both directions, each opens the vault the other wrote, the Windows worker
// guards its vault directory against a second worker and keeps every acknowledged message when
// it is killed. These run when TOVIR_WINDOWS_WORKER_COMMAND names the Windows worker (for example
// "scripts/wine-run.sh build/windows/bin/core-worker.exe") and skip otherwise; the Linux worker is
// the one built beside the tests.
//
// Also here: a vault directory whose name is not ASCII, for whichever worker the suite runs.

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "integration/parties.hpp"

namespace tovir::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

json send(const std::string& text) { return {{"op", "send"}, {"text", text}}; }
json receive(const json& frame) { return {{"op", "receive"}, {"frame", frame}}; }
json epoch_cmd(const char* op, std::uint64_t epoch) { return {{"op", op}, {"epoch", epoch}}; }
const json kPending = {{"op", "pending"}};

std::string frame_id(const json& frame) {
  const auto bytes = json_bytes(frame);
  std::uint8_t digest[32];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (auto b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Carries a text from `from` to `to` and the receipt back, as the two front ends would.
void deliver(Party& from, Party& to, const std::string& text) {
  const json frame = from.call(send(text))["frame"];
  const json event = to.call(receive(frame));
  EXPECT_EQ(event["kind"], "message") << text;
  EXPECT_EQ(event["text"], text);
  const json receipt = event["receipt"];
  to.call({{"op", "receipt_handed"}, {"id", frame_id(receipt)}});
  EXPECT_EQ(from.call(receive(receipt)), json({{"id", frame_id(frame)}, {"kind", "delivered"}}));
}

// Stops a party's worker with `shutdown` and starts `command` on the same vault directory, opened.
void restart_as(Party& party, const std::vector<std::string>& command) {
  EXPECT_EQ(party.call({{"op", "shutdown"}}), json({{"stopped", true}}));
  EXPECT_EQ(party.worker->wait_exit(), 0);
  party.worker = std::make_unique<Worker>(party.dir.path(), make_token(), command);
  party.call({{"op", "open"}, {"passphrase", kTestPassphrase}});
}

class CrossPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* command = std::getenv("TOVIR_WINDOWS_WORKER_COMMAND");
    if (command == nullptr || *command == '\0') {
      GTEST_SKIP() << "TOVIR_WINDOWS_WORKER_COMMAND does not name a Windows worker";
    }
    std::istringstream words(command);
    for (std::string word; words >> word;) windows_.push_back(word);
  }

  std::vector<std::string> windows_;
  const std::vector<std::string> linux_ = native_worker_command();
};

TEST_F(CrossPlatform, PairInvitingFromEachSideAndTalkBothWays) {
  Party win("alice", false, windows_);
  Party lin("bob", false, linux_);

  // The Windows side invites.
  pair(win, lin);
  deliver(win, lin, "from windows, caf\xc3\xa9");
  deliver(lin, win, "from linux, \xe6\x97\xa5\xe6\x9c\xac");

  // Both give up the group (a new identity epoch on each side), then the Linux side invites.
  win.call(epoch_cmd("prepare_readd", 1));
  lin.call(epoch_cmd("prepare_readd", 1));
  pair(lin, win);
  EXPECT_EQ(win.call(epoch_cmd("bind_peer_epoch", 1))["peerChanged"], false);
  EXPECT_EQ(lin.call(epoch_cmd("bind_peer_epoch", 1))["peerChanged"], false);
  deliver(lin, win, "linux invited this time");
  deliver(win, lin, "and windows answers");

  const json history = win.status()["history"];
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0]["archived"], true);  // the first group's texts
  EXPECT_EQ(history[3]["text"], "and windows answers");
  EXPECT_EQ(history[3]["delivered"], true);
}

TEST_F(CrossPlatform, EachOpensTheVaultTheOtherWrote) {
  Party win("alice", false, windows_);
  Party lin("bob", false, linux_);
  pair(lin, win);
  deliver(win, lin, "written on windows");
  deliver(lin, win, "written on linux");
  const json pending_text = win.call(send("waits in the outbox"))["frame"];
  win.call({{"op", "store_recovery_seed"}, {"seed", std::string(64, 'c')}, {"epoch", 2}});
  const json win_status = win.status();
  const json lin_status = lin.status();

  // Each vault file moves to the other system's worker, as a user moving machines would take it.
  restart_as(win, linux_);
  restart_as(lin, windows_);
  EXPECT_EQ(win.status(), win_status);
  EXPECT_EQ(lin.status(), lin_status);
  EXPECT_EQ(win.call({{"op", "recovery_seed"}}), json({{"seed", std::string(64, 'c')}}));
  EXPECT_EQ(win.call(kPending)["entries"][0]["frame"], pending_text);
  // The group state came along: the ratchets continue where the other worker left them.
  EXPECT_EQ(lin.call(receive(pending_text))["text"], "waits in the outbox");
  deliver(win, lin, "now from linux");
  deliver(lin, win, "now from windows");

  // And back again.
  restart_as(win, windows_);
  restart_as(lin, linux_);
  deliver(win, lin, "home again");
  EXPECT_EQ(lin.status()["history"].size(), 6u);
}

TEST_F(CrossPlatform, ASecondWindowsWorkerOnTheSameVaultIsRefused) {
  Party first("alice", false, windows_);
  Worker second(first.dir.path(), make_token(), windows_);
  EXPECT_EQ(second.call_error({{"op", "open"}, {"passphrase", kTestPassphrase}}), "VaultInUse");
  EXPECT_EQ(second.call_error({{"op", "create"}, {"handle", "mallory"},
                               {"passphrase", kTestPassphrase}}),
            "VaultInUse");
  // Locking frees the directory for the next worker.
  first.call({{"op", "lock"}});
  EXPECT_EQ(second.call({{"op", "open"}, {"passphrase", kTestPassphrase}})["handle"], "alice");
  EXPECT_EQ(first.error({{"op", "open"}, {"passphrase", kTestPassphrase}}), "VaultInUse");
  // A killed holder frees it too.
  second.kill();
  EXPECT_EQ(first.call({{"op", "open"}, {"passphrase", kTestPassphrase}})["handle"], "alice");
}

TEST_F(CrossPlatform, AKilledWindowsWorkerReopensWithEveryAcknowledgedMessage) {
  Party win("alice", false, windows_);
  Party lin("bob", false, linux_);
  pair(lin, win);

  // One client sends texts back to back; each acknowledged one is in the vault by then. The
  // worker is killed while they keep coming.
  std::vector<std::string> acknowledged;
  std::atomic<int> count{0};
  std::thread sender([&] {
    for (int i = 0;; ++i) {
      const std::string text = "stream " + std::to_string(i);
      const std::string reply =
          win.worker->request_line(json{{"auth", win.worker->token()}, {"command", send(text)}}.dump());
      if (!reply.starts_with("{\"ok\":true")) break;  // no reply: the worker is gone
      acknowledged.push_back(text);
      ++count;
    }
  });
  while (count < 15) std::this_thread::sleep_for(5ms);
  win.worker->kill();
  sender.join();
  ASSERT_GE(acknowledged.size(), 15u);

  win.worker = std::make_unique<Worker>(win.dir.path(), make_token(), windows_);
  const json status = win.call({{"op", "open"}, {"passphrase", kTestPassphrase}});
  const json history = status["history"];
  ASSERT_GE(history.size(), acknowledged.size());
  for (std::size_t i = 0; i < acknowledged.size(); ++i) {
    EXPECT_EQ(history[i]["text"], acknowledged[i]);
  }
  // No temporary file of an interrupted write is left after the reopen.
  for (const auto& entry : fs::directory_iterator(win.dir.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "vault.tovir" || name == "vault.lock") << name;
  }
  // Every frame still waiting is one the peer accepts, in order.
  const json entries = win.call(kPending)["entries"];
  ASSERT_EQ(entries.size(), history.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(lin.call(receive(entries[i]["frame"]))["text"], history[i]["text"]);
  }
}

// A front end passes the vault directory as it is named, in any script; the worker's files go
// exactly there (for the Windows worker: the UTF-16 command line, converted at the file system).
TEST(VaultDirectory, ANameBeyondAsciiIsUsedAsItIs) {
  TempDir dir;
  const std::string name = "Tresor Z\xc3\xbcrich \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x94\x90";
  const fs::path vault = dir.path() / name;
  {
    Worker w(vault);
    EXPECT_EQ(w.call({{"op", "create"}, {"handle", "alice"}, {"passphrase", kTestPassphrase}})
                  ["handle"],
              "alice");
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{name});
  EXPECT_TRUE(fs::is_regular_file(vault / "vault.tovir"));
  Worker again(vault);
  EXPECT_EQ(again.call({{"op", "open"}, {"passphrase", kTestPassphrase}})["handle"], "alice");
}

}  // namespace
}  // namespace tovir::testing
