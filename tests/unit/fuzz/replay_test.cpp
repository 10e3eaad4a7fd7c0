// Every input kept under tests/data/fuzz/<target>/ (each one a crash, leak, hang or broken
// property that fuzzing once found) goes through exactly the function its libFuzzer target runs.
// The fixtures those targets build on are checked here too, since Welcome and frame inputs mean
// something only for them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <variant>

#include "harness/fixture.hpp"
#include "harness/frame_sequence.hpp"
#include "harness/targets.hpp"
#include "support/data_dir.hpp"
#include "pairing/invitation.hpp"
#include "transport/receiving.hpp"
#include "unlocked/fingerprint.hpp"
#include "unlocked/snapshot_json.hpp"

namespace tovir::fuzz {

// Names the target in the test's listing (the default prints the struct's raw bytes).
static void PrintTo(const Target& target, std::ostream* os) { *os << target.name; }

namespace {

namespace fs = std::filesystem;

const fs::path kInputs = fs::path(tovir::testing::test_data_dir()) / "fuzz";
constexpr std::string_view kFixtureFolder = "fixture";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Replay : public ::testing::TestWithParam<Target> {};

TEST_P(Replay, EveryKeptInputPasses) {
  const fs::path folder = kInputs / GetParam().name;
  if (!fs::exists(folder)) GTEST_SKIP() << "no inputs kept for " << GetParam().name;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    const std::string bytes = read_file(file);
    // A broken property aborts the whole test program, naming itself on standard error.
    EXPECT_EQ(GetParam().run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, Replay, ::testing::ValuesIn(targets().begin(), targets().end()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ReplayFolders, EveryFolderNamesATarget) {
  if (!fs::exists(kInputs)) return;
  for (const auto& entry : fs::directory_iterator(kInputs)) {
    const std::string name = entry.path().filename().string();
    if (name == kFixtureFolder) continue;
    EXPECT_TRUE(std::any_of(targets().begin(), targets().end(),
                            [&](const Target& t) { return t.name == name; }))
        << name << " is not a fuzz target";
  }
}

// The fixtures fit together: bob's pairing Welcome joins alice's fresh vault, and the frames bob
// holds in his paired outbox are receipts alice accepts and a text she has seen.
TEST(Fixtures, BobsWelcomeJoinsAliceAndHisFramesReachHer) {
  const auto bob_fresh = read_snapshot(fixture_snapshot(kBobFresh));
  const auto bob_paired = read_snapshot(fixture_snapshot(kBobPaired));
  ASSERT_TRUE(bob_fresh && bob_paired);

  FixtureVault alice_fresh(fixture_snapshot(kAliceFresh));
  auto joined = pairing::join(alice_fresh.client(), bob_paired->current.welcome, "bob",
                              fingerprint(bob_fresh->own_public));
  ASSERT_TRUE(joined) << joined.error().to_text();

  FixtureVault alice(fixture_snapshot(kAlicePaired));
  int delivered = 0;
  int duplicates = 0;
  for (const OutboxEntry& e : bob_paired->current.outbox) {
    auto event = transport::receive_event(alice.client(), e.frame);
    ASSERT_TRUE(event) << event.error().to_text();
    delivered += std::holds_alternative<transport::DeliveredEvent>(*event);
    duplicates += std::holds_alternative<transport::DuplicateEvent>(*event);
  }
  EXPECT_EQ(delivered, 2);
  EXPECT_EQ(duplicates, 1);
}

// A refused frame leaves the vault exactly as it was, file included, and the receive target
// holds the vault to that: a sequence of frames alice cannot accept changes nothing.
TEST(Fixtures, RefusedFramesLeaveAlicesVaultAsItWas) {
  FixtureVault alice(fixture_snapshot(kAlicePaired));
  const Observed before = Observed::of(alice, alice.client());
  const Bytes welcome = read_snapshot(fixture_snapshot(kBobPaired))->current.welcome;
  Bytes damaged = read_snapshot(fixture_snapshot(kBobPaired))->current.outbox.front().frame;
  damaged.back() ^= 1;
  for (const BytesView frame : {BytesView(welcome), BytesView(damaged)}) {
    EXPECT_FALSE(transport::receive_event(alice.client(), frame));
    EXPECT_TRUE(Observed::of(alice, alice.client()) == before);
  }
  Bytes input;
  append_frame(input, welcome);
  append_frame(input, damaged);
  EXPECT_EQ(split_frames(input).size(), 2u);
  EXPECT_EQ(fuzz_receive(input.data(), input.size()), 0);
}

}  // namespace
}  // namespace tovir::fuzz
