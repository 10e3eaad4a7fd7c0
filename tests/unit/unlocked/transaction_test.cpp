// A transaction is all or nothing: whatever it handed out, a failed or abandoned one leaves the
// client exactly as the last checkpoint left it, the snapshot and the current group alike.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "unit/two_clients.hpp"
#include "unlocked/transaction.hpp"
#include "unlocked/unlock.hpp"

namespace tovir::testing {
namespace {

struct Change {
  const char* name;
  std::function<void(Transaction&)> apply;
};

HistoryEntry stray_message() {
  HistoryEntry entry;
  entry.id = std::string(64, 'a');
  entry.text.assign("never sent");
  return entry;
}

// Every way a transaction hands out state, alone and one after another.
const Change kChanges[] = {
    {"current", [](Transaction& tx) { tx.current().history.push_back(stray_message()); }},
    {"recovery_seed", [](Transaction& tx) { tx.set_recovery_seed("seed words", 7); }},
    {"select_new",
     [](Transaction& tx) {
       Conversation fresh;
       fresh.peer = "carol";
       tx.select_new(std::move(fresh));
       tx.current().request = true;
     }},
    {"current_then_select",
     [](Transaction& tx) {
       tx.current().verified = false;
       Conversation fresh;
       fresh.peer = "carol";
       tx.select_new(std::move(fresh));
       tx.current().history.push_back(stray_message());
     }},
    {"whole_snapshot",
     [](Transaction& tx) {
       tx.current().outbox.clear();
       tx.whole_snapshot().handle = "mallory";
       tx.set_recovery_seed("seed words", 7);
     }},
    {"mls_message",
     [](Transaction& tx) {
       ASSERT_TRUE(tx.group()->create_application_message(tx.provider(), tx.signer(),
                                                          as_bytes(std::string_view("x"))));
       tx.current().history.push_back(stray_message());
     }},
};

// Names the case in the test's listing (the default prints the struct's raw bytes).
void PrintTo(const Change& change, std::ostream* os) { *os << change.name; }

class TransactionUndo : public TwoClients, public ::testing::WithParamInterface<Change> {};

TEST_P(TransactionUndo, AFailedTransactionLeavesTheCheckpointedState) {
  const Snapshot before = alice_->snapshot();
  const std::uint64_t epoch = alice_->group()->epoch();
  {
    auto tx = Transaction::begin(*alice_);
    ASSERT_TRUE(tx);
    GetParam().apply(*tx);
    auto failed = tx->abandon(error(ErrorKind::InvalidMessage));
    EXPECT_EQ(failed.error().kind, ErrorKind::InvalidMessage);
  }
  EXPECT_FALSE(alice_->poisoned());
  EXPECT_TRUE(alice_->snapshot() == before);
  ASSERT_TRUE(alice_->group().has_value());
  EXPECT_EQ(alice_->group()->epoch(), epoch);
}

TEST_P(TransactionUndo, AnAbandonedTransactionLeavesTheCheckpointedState) {
  const Snapshot before = alice_->snapshot();
  {
    auto tx = Transaction::begin(*alice_);
    ASSERT_TRUE(tx);
    GetParam().apply(*tx);
    // Moved once, as an operation returning it would: only the last owner undoes.
    Transaction moved(std::move(*tx));
  }
  EXPECT_FALSE(alice_->poisoned());
  EXPECT_TRUE(alice_->snapshot() == before);
  ASSERT_TRUE(alice_->group().has_value());
}

INSTANTIATE_TEST_SUITE_P(Changes, TransactionUndo, ::testing::ValuesIn(kChanges),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// After an undone transaction the client goes on as if it had never run: the next committed
// change is what a reopened vault holds, and nothing of the undone one.
TEST_F(TwoClients, TheNextCommitAfterAnUndoneTransactionWritesOnlyItsOwnChange) {
  {
    auto tx = Transaction::begin(*alice_);
    ASSERT_TRUE(tx);
    tx->set_recovery_seed("undone seed", 3);
    tx->current().history.push_back(stray_message());
  }
  {
    auto tx = Transaction::begin(*alice_);
    ASSERT_TRUE(tx);
    tx->current().request = true;
    ASSERT_TRUE(tx->commit());
  }
  const Snapshot expected = alice_->snapshot();
  alice_.reset();  // frees the directory lock
  auto reopened = open_vault(alice_dir_.str(), kUnitPassphrase);
  ASSERT_TRUE(reopened) << reopened.error().to_text();
  EXPECT_TRUE((*reopened)->snapshot() == expected);
  EXPECT_TRUE((*reopened)->snapshot().recovery_seed.empty());
  EXPECT_TRUE((*reopened)->snapshot().current.request);
  EXPECT_TRUE((*reopened)->snapshot().current.history.empty());
}

}  // namespace
}  // namespace tovir::testing
