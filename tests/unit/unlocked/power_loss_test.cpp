// Whatever a power loss leaves in the vault directory, opening it yields exactly the vault before
// the operation or the vault after it (never InvalidVault or VaultAuthenticationFailed), and once
// the operation has returned success only the new one. The recording file system (crash_states.hpp)
// produces the states; each distinct one is materialised in a scratch directory and opened.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "transport/messaging.hpp"
#include "transport/receiving.hpp"
#include "unit/two_clients.hpp"
#include "unit/unlocked/crash_states.hpp"
#include "unlocked/snapshot_json.hpp"

namespace tovir::testing {
namespace {

// What opening a directory gives: the snapshot's JSON, or the error's text.
std::string open_outcome(const std::filesystem::path& dir) {
  auto client = open_vault(dir.string(), kUnitPassphrase);
  if (!client) return "error " + client.error().to_text();
  return std::string(*write_snapshot((*client)->snapshot()));
}

// Checks every state a power loss could leave at every point of what `recorder` saw. Each state
// must open as one of `allowed`; after the last call, as `final` only. Returns the number of
// states checked.
std::size_t check_states(const CrashRecorder& recorder, const std::set<std::string>& allowed,
                         const std::string& final, std::size_t max_states_per_point) {
  std::map<std::string, std::string> opened;  // the same directory opens the same way
  std::size_t checked = 0;
  for (std::size_t point = 0; point <= recorder.calls(); ++point) {
    for (const CrashRecorder::State& state : recorder.states_after(point, max_states_per_point)) {
      ++checked;
      std::string key = state.exists ? "dir" : "none";
      for (const auto& [name, bytes] : state.files) {
        key += "|" + name;
        if (name == "vault.tovir") key += "=" + bytes;
      }
      auto known = opened.find(key);
      if (known == opened.end()) {
        TempDir scratch;
        const auto dir = scratch.path() / "vault";
        materialise(state, dir);
        known = opened.emplace(key, open_outcome(dir)).first;
        // Opening leaves no temporary file behind.
        if (std::filesystem::exists(dir)) {
          for (const auto& e : std::filesystem::directory_iterator(dir)) {
            EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << point;
          }
        }
      }
      const std::string& outcome = known->second;
      EXPECT_TRUE(allowed.contains(outcome))
          << "after call " << point << " of " << recorder.calls() << ": " << outcome.substr(0, 120);
      if (point == recorder.calls()) {
        EXPECT_EQ(outcome, final) << "after the last call";
      }
    }
  }
  return checked;
}

// The snapshot JSON a vault directory holds now.
std::string current(const std::filesystem::path& dir) { return open_outcome(dir); }

class PowerLoss : public TwoClients {
 protected:
  // Records `operation` on alice's vault directory (alice's vault is locked meanwhile, so that
  // her state can be read from the directory), then checks every state.
  std::size_t check_operation(const std::function<void()>& operation, std::size_t steps,
                              std::size_t max_states_per_point = 64) {
    std::vector<std::string> versions;
    const auto relock = [&] {
      alice_.reset();
      versions.push_back(current(alice_dir_.path()));
      alice_ = must(open_vault(alice_dir_.str(), kUnitPassphrase));
    };
    relock();
    CrashRecorder recorder(alice_dir_.path());
    for (std::size_t i = 0; i < steps; ++i) {
      operation();
      recorder.stop();
      relock();
      if (i + 1 < steps) recorder.resume();
    }
    recorder.stop();
    const std::set<std::string> allowed(versions.begin(), versions.end());
    EXPECT_EQ(allowed.size(), steps + 1);  // every step wrote a new vault
    return check_states(recorder, allowed, versions.back(), max_states_per_point);
  }
};

TEST(PowerLossCreate, CreatingAVaultLeavesNoVaultOrTheNewOne) {
  TempDir root;
  const auto dir = root.path() / "fresh";
  std::size_t checked = 0;
  {
    CrashRecorder recorder(dir);
    ASSERT_TRUE(create_vault("alice", dir.string(), kUnitPassphrase));
    recorder.stop();
    const std::string created = current(dir);
    ASSERT_FALSE(created.starts_with("error")) << created;
    checked = check_states(recorder, {R"(error Operation("vault open"))", created}, created,
                           CrashRecorder::kDefaultStatesPerPoint);
  }
  EXPECT_GT(checked, 10u);
  RecordProperty("states", static_cast<int>(checked));
  std::cout << "create: " << checked << " power-loss states checked\n";
}

TEST_F(PowerLoss, SendingLeavesTheVaultBeforeOrAfter) {
  // A history of some 60 KB, so that the file spans many blocks that may or may not be written.
  change(
      *alice_,
      [](Snapshot& s) {
        for (int i = 0; i < 100; ++i) {
          s.current.history.push_back({std::string(64, 'b'), i % 2 == 0, SecretString(500, 't'),
                                       true, false});
        }
      });
  const std::size_t checked = check_operation(
      [&] { ASSERT_TRUE(transport::send(*alice_, "through a power cut")); }, 1, 512);
  EXPECT_GT(checked, 10u);
  std::cout << "send: " << checked << " power-loss states checked\n";
}

TEST_F(PowerLoss, ReceivingLeavesTheVaultBeforeOrAfter) {
  const Bytes frame = *transport::send(*bob_, "from bob");
  const std::size_t checked =
      check_operation([&] { ASSERT_TRUE(transport::receive_event(*alice_, frame)); }, 1);
  EXPECT_GT(checked, 10u);
  std::cout << "receive: " << checked << " power-loss states checked\n";
}

TEST_F(PowerLoss, CheckpointsInARowLeaveOneOfTheirVaults) {
  int n = 0;
  const std::size_t checked = check_operation(
      [&] { ASSERT_TRUE(transport::send(*alice_, "text " + std::to_string(n++))); }, 3);
  EXPECT_GT(checked, 30u);
  std::cout << "three checkpoints: " << checked << " power-loss states checked\n";
}

TEST_F(PowerLoss, AVaultNearItsLimitLeavesTheVaultBeforeOrAfter) {
  change(
      *alice_,
      [](Snapshot& s) {
        Conversation parked;
        parked.key_package = Bytes{1};
        for (int p = 0; p < 2; ++p) {
          parked.peer = "peer" + std::to_string(p);
          parked.history.clear();
          for (int i = 0; i < 490; ++i) {
            parked.history.push_back({std::string(64, 'a'), true, SecretString(4000, 'x'), true,
                                      false});
          }
          s.conversations.push_back(parked);
        }
      });
  ASSERT_GT(std::filesystem::file_size(alice_dir_.path() / "vault.tovir"), 3'900'000u);
  const std::size_t checked = check_operation(
      [&] { ASSERT_TRUE(transport::send(*alice_, "near the limit")); }, 1, 128);
  EXPECT_GT(checked, 10u);
  std::cout << "near 4 MiB: " << checked << " power-loss states checked\n";
}

}  // namespace
}  // namespace tovir::testing
