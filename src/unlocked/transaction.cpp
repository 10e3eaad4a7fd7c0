#include "unlocked/transaction.hpp"

#include <utility>

namespace tovir {

Result<Transaction> Transaction::begin(Client& client) {
  if (client.poisoned_) return tovir::fail(ErrorKind::Poisoned);
  return Transaction(client);
}

Transaction::Transaction(Transaction&& other) noexcept
    : client_(other.client_),
      undo_(std::move(other.undo_)),
      current_kept_(other.current_kept_),
      snapshot_kept_(other.snapshot_kept_),
      mls_changed_(other.mls_changed_),
      done_(other.done_) {
  other.done_ = true;
}

Transaction::~Transaction() {
  if (!done_) (void)undo();
}

Conversation& Transaction::current() {
  Conversation& current = client_->parts_.snapshot.current;
  if (!snapshot_kept_ && !current_kept_) {
    undo_.emplace_back(std::in_place_type<Conversation>, current);
    current_kept_ = true;
  }
  return current;
}

void Transaction::set_recovery_seed(std::string_view seed, std::uint64_t own_epoch) {
  Snapshot& s = client_->parts_.snapshot;
  if (!snapshot_kept_) {
    undo_.emplace_back(RecoverySeed{s.recovery_seed, s.own_epoch});
  }
  s.recovery_seed.assign(seed);
  s.own_epoch = own_epoch;
}

void Transaction::select_parked(std::size_t index, std::optional<mls::Group> group) {
  auto& parked = client_->parts_.snapshot.conversations;
  Conversation selected = std::move(parked[index]);
  parked.erase(parked.begin() + static_cast<std::ptrdiff_t>(index));
  select(index, std::move(selected), std::move(group));
}

void Transaction::select_new(Conversation fresh) {
  select(std::nullopt, std::move(fresh), std::nullopt);
}

void Transaction::select(std::optional<std::size_t> from, Conversation selected,
                         std::optional<mls::Group> group) {
  Snapshot& s = client_->parts_.snapshot;
  Selection undo{from, !s.current.peer.empty(), std::nullopt};
  if (undo.parked) {
    s.conversations.push_back(std::move(s.current));
  } else {
    undo.dropped = std::move(s.current);
  }
  s.current = std::move(selected);
  if (!snapshot_kept_) undo_.emplace_back(std::move(undo));
  // A copy of the conversation current before is of no use for the one current now.
  current_kept_ = false;
  mls_changed_ = true;
  client_->parts_.group = std::move(group);
}

Snapshot& Transaction::whole_snapshot() {
  Snapshot& s = client_->parts_.snapshot;
  if (!snapshot_kept_) {
    undo_.emplace_back(std::in_place_type<Snapshot>, s);
    snapshot_kept_ = true;
  }
  return s;
}

mls::Provider& Transaction::provider() noexcept {
  mls_changed_ = true;
  return *client_->parts_.provider;
}

std::optional<mls::Group>& Transaction::group() noexcept {
  mls_changed_ = true;
  return client_->parts_.group;
}

bool Transaction::undo() noexcept {
  Snapshot& s = client_->parts_.snapshot;
  // Latest first: each entry holds the state from just before its change.
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
    if (auto* current = std::get_if<Conversation>(&*it)) {
      s.current = std::move(*current);
    } else if (auto* selection = std::get_if<Selection>(&*it)) {
      Conversation selected = std::move(s.current);
      if (selection->parked) {
        s.current = std::move(s.conversations.back());
        s.conversations.pop_back();
      } else {
        s.current = std::move(*selection->dropped);
      }
      if (selection->from) {
        s.conversations.insert(
            s.conversations.begin() + static_cast<std::ptrdiff_t>(*selection->from),
            std::move(selected));
      }
    } else if (auto* seed = std::get_if<RecoverySeed>(&*it)) {
      s.recovery_seed = std::move(seed->seed);
      s.own_epoch = seed->own_epoch;
    } else {
      s = std::move(std::get<Snapshot>(*it));
    }
  }
  undo_.clear();
  return !mls_changed_ || client_->restore_committed().has_value();
}

std::unexpected<CoreError> Transaction::abandon(CoreError error) {
  done_ = true;
  if (!undo()) return std::unexpected(tovir::error(ErrorKind::Poisoned));
  return std::unexpected(error);
}

Result<void> Transaction::commit() {
  done_ = true;
  auto written = client_->checkpoint();
  if (written || client_->poisoned_) return written;
  // The state does not fit the vault (the only failure that leaves the client healthy): it goes
  // back to the last checkpoint, MLS state included, since the checkpoint already dropped key
  // packages from the storage.
  mls_changed_ = true;
  return abandon(written.error());
}

}  // namespace tovir
