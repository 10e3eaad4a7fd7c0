// Receiving, sending and deleting at the edges: crafted payloads, full lists, and the promise that
// a refused frame leaves everything as it was so that it can be received later.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "transport/history.hpp"
#include "transport/messaging.hpp"
#include "transport/receiving.hpp"
#include "unit/fs_faults.hpp"
#include "unit/two_clients.hpp"
#include "unlocked/budget.hpp"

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
      });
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

// The records of received frames stay within their budget: the newest 100, of which the newest 8
// texts keep their receipt frame. A repeat of a recent text gets the same receipt; a repeat of an
// older one, whose receipt frame is gone, a fresh one that also waits in the outbox and is kept
// for the next repeat; and the sender takes either as delivered. A frame whose record is gone is
// refused, because its message key was used up the first time: no frame is accepted twice.
TEST_F(Receiving, RecordsOfReceivedFramesStayWithinTheirBudgetAndRepeatsStillGetAReceipt) {
  std::vector<Bytes> texts;
  std::vector<Bytes> receipts;
  for (int i = 0; i < 110; ++i) {
    texts.push_back(*transport::send(*bob_, "text " + std::to_string(i)));
    auto event = transport::receive_event(*alice_, texts.back());
    ASSERT_TRUE(event) << i << ": " << event.error().to_text();
    receipts.push_back(std::get<transport::MessageEvent>(*event).receipt);
    ASSERT_TRUE(transport::receipt_handed(*alice_, transport::frame_id(receipts.back())));
  }
  const Conversation& c = alice_->current();
  ASSERT_EQ(c.seen.size(), kMaxSeenRecords);
  EXPECT_EQ(c.seen.front().id, transport::frame_id(texts[10]));
  std::size_t with_receipt = 0;
  for (const SeenEnvelope& e : c.seen) with_receipt += e.receipt && !e.receipt->empty();
  EXPECT_EQ(with_receipt, kMaxSeenReceipts);

  // Recent: the same receipt, nothing written.
  const std::string file = alice_file();
  auto recent = transport::receive_event(*alice_, texts.back());
  ASSERT_TRUE(recent) << recent.error().to_text();
  EXPECT_EQ(std::get<transport::DuplicateEvent>(*recent).receipt, receipts.back());
  EXPECT_EQ(alice_file(), file);

  // Older: a fresh receipt, in the outbox and in the record, and the same one again after that.
  auto older = transport::receive_event(*alice_, texts[20]);
  ASSERT_TRUE(older) << older.error().to_text();
  const Bytes fresh = *std::get<transport::DuplicateEvent>(*older).receipt;
  EXPECT_NE(fresh, receipts[20]);
  ASSERT_EQ(c.outbox.size(), 1u);
  EXPECT_EQ(c.outbox[0], (OutboxEntry{transport::frame_id(fresh), fresh, true}));
  EXPECT_EQ(c.seen.back(), (SeenEnvelope{transport::frame_id(texts[20]), fresh}));
  EXPECT_EQ(c.seen.size(), kMaxSeenRecords);
  EXPECT_EQ(c.history.size(), 110u);
  auto again = transport::receive_event(*alice_, texts[20]);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<transport::DuplicateEvent>(*again).receipt, fresh);
  auto delivered = transport::receive_event(*bob_, fresh);
  ASSERT_TRUE(delivered) << delivered.error().to_text();
  EXPECT_EQ(std::get<transport::DeliveredEvent>(*delivered).id, transport::frame_id(texts[20]));

  // Forgotten: refused, and nothing changes.
  const Observed before = Observed::of(*alice_);
  auto replay = transport::receive_event(*alice_, texts[0]);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error(), error(ErrorKind::RejectedEnvelope));
  EXPECT_TRUE(Observed::of(*alice_) == before);
}

// A receiver reads a sender's frames at most five generations behind the newest it has read
// from that sender. So once alice has sent more than five frames after a receipt, bob may have
// read past it and refuses it for good: a repeat of the text then gets a fresh receipt, even
// while the old one is still kept, or a text whose receipt got lost would never be delivered.
TEST_F(Receiving, ARepeatGetsAFreshReceiptOnceItsKeptReceiptIsOvertaken) {
  const Bytes text = *transport::send(*bob_, "its receipt gets lost");
  const std::string id = transport::frame_id(text);
  const Bytes lost = std::get<transport::MessageEvent>(*transport::receive_event(*alice_, text)).receipt;
  ASSERT_TRUE(transport::receipt_handed(*alice_, transport::frame_id(lost)));
  for (int sent = 1; sent <= 5; ++sent) {
    ASSERT_TRUE(transport::receive_event(*bob_, *transport::send(*alice_, "later")));
    auto repeat = transport::receive_event(*alice_, text);
    ASSERT_TRUE(repeat) << repeat.error().to_text();
    EXPECT_EQ(std::get<transport::DuplicateEvent>(*repeat).receipt, lost) << sent;
  }
  ASSERT_TRUE(transport::receive_event(*bob_, *transport::send(*alice_, "the sixth")));

  auto repeat = transport::receive_event(*alice_, text);
  ASSERT_TRUE(repeat) << repeat.error().to_text();
  const Bytes fresh = *std::get<transport::DuplicateEvent>(*repeat).receipt;
  EXPECT_NE(fresh, lost);
  EXPECT_EQ(alice_->current().seen.back(), (SeenEnvelope{id, fresh}));
  EXPECT_TRUE(std::ranges::any_of(alice_->current().outbox,
                                  [&](const OutboxEntry& e) { return e.receipt && e.frame == fresh; }));
  auto again = transport::receive_event(*alice_, text);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<transport::DuplicateEvent>(*again).receipt, fresh);

  auto refused = transport::receive_event(*bob_, lost);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), error(ErrorKind::RejectedEnvelope));
  auto delivered = transport::receive_event(*bob_, fresh);
  ASSERT_TRUE(delivered) << delivered.error().to_text();
  EXPECT_EQ(std::get<transport::DeliveredEvent>(*delivered).id, id);
}

// A vault of an older version may hold 1000 records with their receipts, and 1000 ids of deleted
// own texts. The next frame brings the records within their budget, and deleting the history
// drops the ids: receipts for deleted texts are accepted without them, and so is a receipt for
// any id the worker does not know, which uses its key like any frame read.
TEST_F(Receiving, ReceiptsForTextsNoLongerKnownAreDeliveredWithoutKeepingTheirIds) {
  const Bytes awaited = *transport::send(*alice_, "deleted before its receipt came");
  const auto receipt =
      std::get<transport::MessageEvent>(*transport::receive_event(*bob_, awaited)).receipt;
  const Conversation& c = alice_->current();
  change(
      *alice_,
      [&](Snapshot& older) {
        for (int i = 0; i < 1000; ++i) {
          older.current.deleted_sent.push_back(std::to_string(i));
          older.current.seen.push_back({std::to_string(i), receipt});
        }
      });
  ASSERT_TRUE(transport::delete_local_history(*alice_));
  EXPECT_TRUE(c.history.empty());
  EXPECT_TRUE(c.deleted_sent.empty());
  EXPECT_EQ(c.seen.size(), kMaxSeenRecords);

  auto delivered = transport::receive_event(*alice_, receipt);
  ASSERT_TRUE(delivered) << delivered.error().to_text();
  EXPECT_EQ(std::get<transport::DeliveredEvent>(*delivered).id, transport::frame_id(awaited));

  const Bytes unknown = raw_frame(*bob_, payload(ReceiptPayload{std::string(64, 'a')}));
  auto accepted = transport::receive_event(*alice_, unknown);
  ASSERT_TRUE(accepted) << accepted.error().to_text();
  EXPECT_EQ(std::get<transport::DeliveredEvent>(*accepted).id, std::string(64, 'a'));
  EXPECT_TRUE(c.history.empty());
  auto repeat = transport::receive_event(*alice_, unknown);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(std::get<transport::DuplicateEvent>(*repeat).receipt, std::nullopt);
}

// A conversation without room for what a frame may bring reads no frame at all, receipts
// included: reading the receipts that follow a text refused for want of room would move the
// group's key more than the window of five past that text, and it could never be read. Once the
// user makes room, every frame is read in the order it came.
TEST_F(Receiving, WithoutRoomNoFrameIsReadAndAllAreReadOnceThereIsRoom) {
  struct Case {
    const char* what;
    std::function<void(Snapshot&, std::size_t committed)> fill;
    ErrorKind error;
    std::function<void(Client&)> make_room;
  };
  const Case cases[] = {
      {"history full",
       [](Snapshot& s, std::size_t) {
         for (int i = 0; s.current.history.size() < kMaxHistoryEntries; ++i) {
           s.current.history.push_back({"h" + std::to_string(i), false, "t", true, false});
         }
       },
       ErrorKind::InvalidMessage,
       [](Client& c) { ASSERT_TRUE(transport::delete_local_history(c)); }},
      {"outbox full of receipts",
       [](Snapshot& s, std::size_t) {
         for (int i = 0; s.current.outbox.size() < kMaxOutboxEntries; ++i) {
           s.current.outbox.push_back({"r" + std::to_string(i), Bytes{1}, true});
         }
       },
       ErrorKind::InvalidMessage,
       [](Client& c) {  // room for the text's receipt, and then for what a frame may bring
         ASSERT_TRUE(transport::receipt_handed(c, "r0"));
         ASSERT_TRUE(transport::receipt_handed(c, "r1"));
       }},
      {"vault nearly full",
       [](Snapshot& s, std::size_t committed) {
         Conversation parked;
         parked.peer = "carol";
         parked.key_package = Bytes{1};
         const std::size_t filler = kMaxSnapshotLength - committed - kRoomForAReceivedFrame / 2;
         parked.history.push_back({"big", true, SecretString(filler, 'x'), false, false});
         s.conversations.push_back(std::move(parked));
       },
       ErrorKind::CapacityReached,
       [](Client& c) {
         auto tx = Transaction::begin(c);
         ASSERT_TRUE(tx);
         tx->whole_snapshot().conversations.clear();
         ASSERT_TRUE(tx->commit());
       }},
  };
  for (const Case& k : cases) {
    // bob's text, then his receipts for six texts of alice's.
    const Bytes text = *transport::send(*bob_, "waits for room");
    std::vector<Bytes> own;
    std::vector<Bytes> receipts;
    for (int i = 0; i < 6; ++i) {
      own.push_back(*transport::send(*alice_, "own text"));
      receipts.push_back(
          std::get<transport::MessageEvent>(*transport::receive_event(*bob_, own.back())).receipt);
    }
    const std::size_t committed = alice_->committed_size();
    change(*alice_, [&](Snapshot& s) { k.fill(s, committed); });
    const Observed before = Observed::of(*alice_);
    auto refused = transport::receive_event(*alice_, text);
    ASSERT_FALSE(refused) << k.what;
    EXPECT_EQ(refused.error(), error(k.error)) << k.what;
    for (const Bytes& receipt : receipts) {
      auto also_refused = transport::receive_event(*alice_, receipt);
      ASSERT_FALSE(also_refused) << k.what;
      EXPECT_EQ(also_refused.error(), error(k.error)) << k.what;
    }
    EXPECT_TRUE(Observed::of(*alice_) == before) << k.what;

    k.make_room(*alice_);
    auto read = transport::receive_event(*alice_, text);
    ASSERT_TRUE(read) << k.what << ": " << read.error().to_text();
    EXPECT_EQ(std::get<transport::MessageEvent>(*read).text, "waits for room");
    for (std::size_t i = 0; i < receipts.size(); ++i) {
      auto delivered = transport::receive_event(*alice_, receipts[i]);
      ASSERT_TRUE(delivered) << k.what << ": " << delivered.error().to_text();
      EXPECT_EQ(std::get<transport::DeliveredEvent>(*delivered).id, transport::frame_id(own[i]));
    }
    change(
        *alice_,
        [](Snapshot& s) {  // an empty conversation again for the next case
          s.current.history.clear();
          s.current.outbox.clear();
        });
  }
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
  auto again = ReadOnly::begin(*alice_);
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
      tx->whole_snapshot().conversations.push_back(parked);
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
    auto failed = tx->abandon(error(ErrorKind::InvalidMessage));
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
