// Receiving, sending and deleting at the edges: crafted payloads, full lists, and the promise that
// a refused frame leaves everything as it was so that it can be received later.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "transport/history.hpp"
#include "transport/messaging.hpp"
#include "transport/receiving.hpp"
#include "unit/fs_faults.hpp"
#include "unit/two_clients.hpp"

namespace tovir::testing {
namespace {

using transport::ReceiptPayload;
using transport::TextPayload;

// What a refused frame must leave untouched.
struct Observed {
  std::vector<HistoryEntry> history;
  std::vector<OutboxEntry> outbox;
  std::vector<SeenEnvelope> seen;
  std::vector<mls::StorageEntry> storage;
  static Observed of(const Client& c) {
    return {c.current().history, c.current().outbox, c.current().seen,
            c.provider().storage().read().entries()};
  }
  bool operator==(const Observed&) const = default;
};

class Receiving : public TwoClients {
 protected:
  // The bytes of alice's vault file. Every checkpoint seals with a fresh nonce, so any write
  // changes them.
  std::string alice_file() const {
    std::ifstream in(alice_dir_.path() / "vault.tovir", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(Receiving, RefusedPayloadsLeaveNoTraceAndTheNextFrameWorks) {
  std::string long_text = payload(TextPayload{SecretString(4001, 'x')});
  struct Case {
    const char* what;
    std::string payload;
    ErrorKind error;
  };
  const Case cases[] = {
      {"not an application payload", R"({"kind":"Text","text":"hi"})", ErrorKind::InvalidMessage},
      {"not JSON", "hello", ErrorKind::InvalidMessage},
      {"white space only", payload(TextPayload{SecretString(" \t\xc2\xa0")}),
       ErrorKind::InvalidMessage},
      {"4001 bytes", long_text, ErrorKind::InvalidMessage},
      {"receipt for nothing", payload(ReceiptPayload{std::string(64, 'a')}),
       ErrorKind::InvalidMessage},
  };
  for (const auto& c : cases) {
    const Observed before = Observed::of(*alice_);
    const auto result = transport::receive_event(*alice_, raw_frame(*bob_, c.payload));
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), error(c.error)) << c.what;
    EXPECT_TRUE(Observed::of(*alice_) == before) << c.what;
  }
  // The receiver's ratchet was rolled back each time, and generations skipped by the refused
  // frames are still within the window: a genuine text arrives.
  auto ok = transport::receive_event(*alice_, *transport::send(*bob_, "after all that"));
  ASSERT_TRUE(ok) << ok.error().to_text();
  EXPECT_EQ(std::get<transport::MessageEvent>(*ok).text, "after all that");
}

TEST_F(Receiving, ReceiptForATextThePeerSentIsRefused) {
  const Bytes text_frame = *transport::send(*bob_, "from bob");
  ASSERT_TRUE(transport::receive_event(*alice_, text_frame));
  // bob claims a receipt for his own text: alice holds it as a received text, not an own one.
  const Bytes forged = raw_frame(*bob_, payload(ReceiptPayload{transport::frame_id(text_frame)}));
  const Observed before = Observed::of(*alice_);
  const auto result = transport::receive_event(*alice_, forged);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), error(ErrorKind::InvalidMessage));
  EXPECT_TRUE(Observed::of(*alice_) == before);
}

TEST_F(Receiving, FullHistoryRefusesATextUntilTheHistoryIsDeleted) {
  const auto& history = alice_->current().history;
  change(
      *alice_,
      [](Snapshot& s) {
        for (int i = 0; i < 500; ++i) {
          s.current.history.push_back({std::to_string(i), i % 2 == 0, "t", true, false});
        }
      },
      true);
  const Bytes frame = *transport::send(*bob_, "no room");
  auto refused = transport::receive_event(*alice_, frame);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), error(ErrorKind::InvalidMessage));  // not CapacityReached
  EXPECT_EQ(history.size(), 500u);

  auto full_send = transport::send(*alice_, "me neither");
  ASSERT_FALSE(full_send);
  EXPECT_EQ(full_send.error(), error(ErrorKind::CapacityReached));

  ASSERT_TRUE(transport::delete_local_history(*alice_));
  EXPECT_TRUE(alice_->current().deleted_sent.empty());  // every own text here was delivered
  auto accepted = transport::receive_event(*alice_, frame);
  ASSERT_TRUE(accepted) << accepted.error().to_text();
  EXPECT_EQ(history.size(), 1u);
}

TEST_F(Receiving, FullOutboxRefusesSendingAndReceivingTexts) {
  const auto& outbox = alice_->current().outbox;
  change(*alice_, [](Snapshot& s) {
    for (int i = 0; i < 500; ++i) s.current.outbox.push_back({std::to_string(i), Bytes{1}, true});
  });
  auto sent = transport::send(*alice_, "x");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), error(ErrorKind::CapacityReached));
  auto received = transport::receive_event(*alice_, *transport::send(*bob_, "y"));
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error(), error(ErrorKind::InvalidMessage));
  EXPECT_EQ(outbox.size(), 500u);
  EXPECT_TRUE(alice_->current().history.empty());
}

// A full record of received frames lets its oldest record go instead of refusing new frames. A
// repeat of a recent frame is still a duplicate; a frame whose record is gone is refused because
// its message key was consumed the first time, so no frame is ever accepted twice.
TEST_F(Receiving, FullSeenListDropsItsOldestRecordAndNeverAcceptsAFrameTwice) {
  const Bytes first = *transport::send(*bob_, "first");
  ASSERT_TRUE(transport::receive_event(*alice_, first));
  change(*alice_, [](Snapshot& s) {
    auto& seen = s.current.seen;
    while (seen.size() < 1000) seen.push_back({std::to_string(seen.size()), std::nullopt});
  });
  const Bytes second = *transport::send(*bob_, "second");
  auto event = transport::receive_event(*alice_, second);
  ASSERT_TRUE(event) << event.error().to_text();
  const Conversation& c = alice_->current();
  EXPECT_EQ(c.seen.size(), 1000u);
  EXPECT_EQ(c.seen.back().id, transport::frame_id(second));
  EXPECT_NE(c.seen.front().id, transport::frame_id(first));  // the oldest record went

  auto repeat = transport::receive_event(*alice_, second);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(std::get<transport::DuplicateEvent>(*repeat).receipt,
            std::get<transport::MessageEvent>(*event).receipt);

  const Observed before = Observed::of(*alice_);
  auto replay = transport::receive_event(*alice_, first);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error(), error(ErrorKind::RejectedEnvelope));
  EXPECT_TRUE(Observed::of(*alice_) == before);
  EXPECT_EQ(c.history.size(), 2u);
}

// Deleted own texts are remembered only while their receipts may still come: delivered ones are
// not, a receipt that arrives removes its id, and beyond the bound the oldest ids give way.
TEST_F(Receiving, DeletedIdsStayWithinTheirBoundWithoutRefusingADeletion) {
  const Bytes awaited = *transport::send(*alice_, "deleted before its receipt came");
  const auto receipt =
      std::get<transport::MessageEvent>(*transport::receive_event(*bob_, awaited)).receipt;
  const Conversation& s = alice_->current();
  change(*alice_, [](Snapshot& changed) {
    for (int i = 0; i < 990; ++i) changed.current.deleted_sent.push_back(std::to_string(i));
    for (int i = 0; i < 11; ++i) {
      changed.current.history.push_back({"own" + std::to_string(i), true, "t", false, false});
    }
    changed.current.history.push_back({"delivered", true, "t", true, false});
    changed.current.history.push_back({"theirs", false, "t", true, false});
  });
  ASSERT_TRUE(transport::delete_local_history(*alice_));
  EXPECT_TRUE(s.history.empty());
  ASSERT_EQ(s.deleted_sent.size(), 1000u);
  // 990 + the awaited text + 11 own texts: the two oldest gave way.
  EXPECT_EQ(s.deleted_sent.front(), "2");
  EXPECT_EQ(s.deleted_sent[988], transport::frame_id(awaited));
  EXPECT_EQ(s.deleted_sent.back(), "own10");

  // The awaited receipt is still accepted, and its id is no longer needed.
  auto delivered = transport::receive_event(*alice_, receipt);
  ASSERT_TRUE(delivered) << delivered.error().to_text();
  EXPECT_EQ(std::get<transport::DeliveredEvent>(*delivered).id, transport::frame_id(awaited));
  EXPECT_EQ(s.deleted_sent.size(), 999u);

  // A receipt for an id that gave way is refused and changes nothing.
  const Bytes late = raw_frame(*bob_, payload(transport::ReceiptPayload{"0"}));
  const Observed before = Observed::of(*alice_);
  auto refused = transport::receive_event(*alice_, late);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), error(ErrorKind::InvalidMessage));
  EXPECT_TRUE(Observed::of(*alice_) == before);
  EXPECT_EQ(s.deleted_sent.size(), 999u);

  ASSERT_TRUE(transport::delete_local_history(*alice_));  // nothing more to add
  EXPECT_EQ(s.deleted_sent.size(), 999u);
}

TEST_F(Receiving, FailedCheckpointPoisonsAndKeepsTheLastFile) {
  const auto path = alice_dir_.path() / "vault.tovir";
  const auto size_before = std::filesystem::file_size(path);
  std::optional<FsFaults> faults(std::in_place);
  faults->arm(platform::FsOp::Write, platform::FsError::Io);
  auto sent = transport::send(*alice_, "lost");
  faults.reset();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), CoreError::operation("vault write"));
  EXPECT_TRUE(alice_->poisoned());
  EXPECT_EQ(std::filesystem::file_size(path), size_before);
  for (const auto& entry : std::filesystem::directory_iterator(alice_dir_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp"));
  }
  auto again = transport::pending(*alice_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), error(ErrorKind::Poisoned));
  // Reopening returns to the last successful checkpoint.
  alice_.reset();
  auto reopened = open_vault(alice_dir_.str(), kUnitPassphrase);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE((*reopened)->current().history.empty());
}

// A state that does not fit the vault is not written and not kept: the client goes back to the
// last checkpoint and stays usable.
TEST_F(Receiving, OversizedSnapshotIsRefusedAndUndone) {
  Conversation parked;
  parked.peer = "carol";
  parked.key_package = Bytes{1};
  for (int i = 0; i < 500; ++i) {
    parked.history.push_back({std::to_string(i), true, SecretString(4000, 'x'), false, false});
  }
  const std::string before = alice_file();
  {
    auto tx = Transaction::begin(*alice_);
    ASSERT_TRUE(tx);
    for (const char* peer : {"carol", "dave", "erin"}) {  // 6 MB of text in all
      parked.peer = peer;
      tx->snapshot().conversations.push_back(parked);
    }
    auto result = tx->commit();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), error(ErrorKind::CapacityReached));
  }
  EXPECT_FALSE(alice_->poisoned());
  EXPECT_TRUE(alice_->snapshot().conversations.empty());
  EXPECT_EQ(alice_file(), before);
  ASSERT_TRUE(transport::receive_event(*bob_, *transport::send(*alice_, "still here")));
}

TEST_F(Receiving, RollBackRestoresStorageAndGroupWithoutWriting) {
  const Observed before = Observed::of(*alice_);
  const auto group_epoch = alice_->group()->epoch();
  const std::string file = alice_file();
  {
    // Advance alice's MLS state, then fail, as a failed operation would.
    auto tx = Transaction::begin(*alice_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->group()->create_application_message(tx->provider(), tx->signer(),
                                                         as_bytes("x")));
    EXPECT_FALSE(Observed::of(*alice_) == before);
    auto failed = tx->fail(error(ErrorKind::InvalidMessage));
    EXPECT_EQ(failed.error(), error(ErrorKind::InvalidMessage));
  }
  EXPECT_TRUE(Observed::of(*alice_) == before);
  EXPECT_EQ(alice_->group()->epoch(), group_epoch);
  EXPECT_EQ(alice_file(), file);
  // The group continues where the checkpoint left it: bob decrypts alice's next message.
  ASSERT_TRUE(transport::receive_event(*bob_, *transport::send(*alice_, "continued")));
}

}  // namespace
}  // namespace tovir::testing
