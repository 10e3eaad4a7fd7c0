/*
 * Runs one decoded command against the client slot and returns its reply or its error. Control
 * passes from answer_line() through reply_to() and dispatch() to Dispatcher::run(), which picks a
 * handler by the command's type. Commands with special rules about the slot have their own
 * handler; the rest share a template that demands an open vault and sorts them into readers and
 * changers. The slot is the state that lasts between calls: create and open fill it, lock empties
 * it.
 */
#include "worker/dispatcher.hpp"

#include <utility>

#include "conversations/search.hpp"
#include "conversations/selection.hpp"
#include "conversations/status.hpp"
#include "pairing/epochs.hpp"
#include "pairing/invitation.hpp"
#include "pairing/key_packages.hpp"
#include "pairing/recovery_seed.hpp"
#include "transport/history.hpp"
#include "transport/messaging.hpp"
#include "transport/receiving.hpp"
#include "unlocked/read_only.hpp"
#include "unlocked/unlock.hpp"
#include "protocol/protocol.hpp"

namespace tovir::worker {

using namespace protocol;  // the command and reply types

namespace {

constexpr CoreError kVaultLocked = CoreError::operation("vault locked");

// Takes a fresh view on each call, so after a change it reports the changed vault. If the view is
// refused, the caller gets that error even though the change before it succeeded.
Result<Reply> status_of(const Client& client) {
  auto vault = ReadOnly::begin(client);
  if (!vault) return fail(vault.error());
  return conversations::status(*vault);
}

// The status after an operation that succeeded; the operation's error otherwise.
Result<Reply> then_status(const Result<void>& done, const Client& client) {
  if (!done) return fail(done.error());
  return status_of(client);
}

// `reply` after an operation that succeeded; the operation's error otherwise.
Result<Reply> then(const Result<void>& done, Reply reply) {
  if (!done) return fail(done.error());
  return reply;
}

Result<Reply> frame_reply(Result<Bytes> frame) {
  if (!frame) return fail(frame.error());
  return FrameReply{std::move(*frame)};
}

}  // namespace

// A null `client` is what "locked" means throughout: there is no separate flag to keep in step.
struct ClientSlot::Impl {
  std::unique_ptr<Client> client;
};

// `impl_` is set here and the slot can be neither copied nor moved, so the methods below use it
// without a null check.
ClientSlot::ClientSlot() : impl_(std::make_unique<Impl>()) {}
// Defined here rather than in the header because deleting `impl_` needs the complete Impl.
ClientSlot::~ClientSlot() { release(); }
bool ClientSlot::empty() const noexcept { return impl_->client == nullptr; }
// Releasing an empty slot does nothing, so an explicit release followed by the destructor's is
// fine.
void ClientSlot::release() noexcept { impl_->client.reset(); }

// A class rather than free functions because ClientSlot names it as a friend: the handlers reach
// the client through `slot.impl_`.
class Dispatcher {
 public:
  // Handlers get the command by mutable reference so that they can wipe its secrets in place.
  // Where both an exact `on` overload and the template match, the exact one wins.
  static Result<Reply> run(Command& command, ClientSlot& slot, const std::string& dir) {
    return std::visit([&](auto& cmd) { return on(cmd, slot, dir); }, command.value);
  }

 private:
  static Result<Reply> on(PingCommand&, ClientSlot&, const std::string&) { return Ready{}; }
  static Result<Reply> on(LockCommand&, ClientSlot& slot, const std::string&) {
    slot.release();
    return Locked{};
  }
  // Leaves the slot as it is; ending the loop is up to the caller, which recognises the command
  // itself.
  static Result<Reply> on(ShutdownCommand&, ClientSlot&, const std::string&) { return Stopped{}; }
  static Result<Reply> on(CreateCommand& c, ClientSlot& slot, const std::string& dir) {
    if (!slot.empty()) return fail(ErrorKind::VaultInUse);
    auto client = create_vault(c.handle, dir, c.passphrase);
    // Wiped whether or not the vault was created, and before fill() spends time on the status.
    wipe(c.passphrase);
    return fill(slot, std::move(client));
  }
  static Result<Reply> on(OpenCommand& c, ClientSlot& slot, const std::string& dir) {
    if (!slot.empty()) return fail(ErrorKind::VaultInUse);
    auto client = open_vault(dir, c.passphrase);
    wipe(c.passphrase);
    return fill(slot, std::move(client));
  }
  static Result<Reply> on(ConversationCommand& c, ClientSlot& slot, const std::string& dir) {
    // Checked before the selection, so a command that may not run inside a conversation leaves the
    // selected one alone. It also comes before the locked check: such a command gets
    // InvalidMessage even with an empty slot.
    if (!runs_in_conversation(*c.command.command)) return fail(ErrorKind::InvalidMessage);
    if (slot.empty()) return fail(kVaultLocked);
    // The last argument is `create`, so an unknown peer is not added here. Nothing switches back
    // afterwards: the selection stays even when the inner command fails.
    if (auto selected = conversations::select_conversation(*slot.impl_->client, c.peer, false);
        !selected) {
      return fail(selected.error());
    }
    // Goes through run() again, so the inner command meets the same checks as one sent alone.
    return run(*c.command.command, slot, dir);
  }
  // Every other command needs the unlocked vault. Those that only read it get a view of it,
  // refused when the vault is poisoned; the others start their own transaction.
  template <class Cmd>
  static Result<Reply> on(Cmd& cmd, ClientSlot& slot, const std::string&) {
    if (slot.empty()) return fail(kVaultLocked);
    Client& client = *slot.impl_->client;
    // Decided at compile time by whether a `read` overload takes the command: SearchCommand has
    // one and gets a view, SendCommand has none and goes to change(). Adding a `read` overload for
    // a command therefore takes it away from change().
    if constexpr (requires(const ReadOnly& vault) { read(cmd, vault); }) {
      auto vault = ReadOnly::begin(client);
      if (!vault) return fail(vault.error());
      return read(cmd, *vault);
    } else {
      return change(cmd, client);
    }
  }

  // Expects an empty slot, which both callers check. A failed create or open leaves it empty. The
  // client is stored before its status is read, so if the status fails the vault is still open,
  // and another open gets VaultInUse.
  static Result<Reply> fill(ClientSlot& slot, Result<std::unique_ptr<Client>> client) {
    if (!client) return fail(client.error());
    slot.impl_->client = std::move(*client);
    return status_of(*slot.impl_->client);
  }

  // The commands that only read.
  static Result<Reply> read(StatusCommand&, const ReadOnly& vault) {
    return conversations::status(vault);
  }
  static Result<Reply> read(SearchCommand& cmd, const ReadOnly& vault) {
    auto hits = conversations::search(vault, cmd.query);
    if (!hits) return fail(hits.error());
    return SearchReply{std::move(*hits)};
  }
  static Result<Reply> read(KeyPackageCommand&, const ReadOnly& vault) {
    return frame_reply(pairing::key_package(vault));
  }
  static Result<Reply> read(SavedWelcomeCommand&, const ReadOnly& vault) {
    return FrameReply{pairing::saved_welcome(vault)};
  }
  static Result<Reply> read(PendingCommand&, const ReadOnly& vault) {
    return EntriesReply{transport::pending(vault)};
  }
  static Result<Reply> read(RecoverySeedCommand&, const ReadOnly& vault) {
    return SeedReply{pairing::recovery_seed(vault)};
  }
  static Result<Reply> read(InspectCommand& cmd, const ReadOnly& vault) {
    auto fingerprint = pairing::inspect_key_package(vault, cmd.frame, cmd.peer);
    if (!fingerprint) return fail(fingerprint.error());
    return FingerprintReply{std::move(*fingerprint)};
  }

  // The commands that change the vault.
  static Result<Reply> change(SelectConversationCommand& cmd, Client& c) {
    return then_status(conversations::select_conversation(c, cmd.peer, cmd.create), c);
  }
  static Result<Reply> change(RequestContactCommand&, Client& c) {
    return then_status(conversations::request_contact(c), c);
  }
  static Result<Reply> change(DeleteLocalHistoryCommand&, Client& c) {
    return then(transport::delete_local_history(c), DeletedLocally{});
  }
  static Result<Reply> change(StoreRecoverySeedCommand& cmd, Client& c) {
    auto done = pairing::store_recovery_seed(c, cmd.seed, cmd.epoch);
    // Wiped before the outcome is looked at, so a failed store wipes the seed too.
    wipe(cmd.seed);
    return then(done, Saved{});
  }
  static Result<Reply> change(ObservePeerEpochCommand& cmd, Client& c) {
    return then_status(pairing::observe_peer_epoch(c, cmd.epoch), c);
  }
  static Result<Reply> change(BindPeerEpochCommand& cmd, Client& c) {
    return then_status(pairing::bind_peer_epoch(c, cmd.epoch), c);
  }
  static Result<Reply> change(PrepareReaddCommand& cmd, Client& c) {
    return then_status(pairing::prepare_readd(c, cmd.epoch), c);
  }
  static Result<Reply> change(InviteCommand& cmd, Client& c) {
    return frame_reply(pairing::invite(c, cmd.frame, cmd.peer, cmd.expected));
  }
  static Result<Reply> change(JoinCommand& cmd, Client& c) {
    return then_status(pairing::join(c, cmd.frame, cmd.peer, cmd.expected), c);
  }
  static Result<Reply> change(SendCommand& cmd, Client& c) {
    return frame_reply(transport::send(c, cmd.text));
  }
  static Result<Reply> change(ReceiveCommand& cmd, Client& c) {
    auto event = transport::receive_event(c, cmd.frame);
    if (!event) return fail(event.error());
    // The explicit move is needed because `*event` is not a plain local name: without it the event
    // would be copied.
    return std::move(*event);
  }
  static Result<Reply> change(ReceiptHandedCommand& cmd, Client& c) {
    return then(transport::receipt_handed(c, cmd.id), Retired{});
  }
};

Result<Reply> dispatch(Command&& command, ClientSlot& slot, const std::string& vault_dir) {
  auto result = Dispatcher::run(command, slot, vault_dir);
  // Covers the paths on which a handler returned before its own wipe, such as an open refused
  // because the slot is full. The reference is to the caller's own command, so that object is the
  // one wiped.
  wipe_secrets(command);
  return result;
}

SecretString reply_to(Command&& command, ClientSlot& slot, const std::string& vault_dir) {
  auto result = dispatch(std::move(command), slot, vault_dir);
  // Errors become text only here; up to this point they travel as CoreError values.
  return result ? encode_success(*result) : encode_failure(result.error().to_text());
}

SecretString answer_line(std::string_view line, const SecretString& token, ClientSlot& slot,
                         const std::string& vault_dir) {
  auto command = accept_request(line, token);
  // The reason for the rejection is dropped, so a wrong token and an undecodable command get the
  // same answer, and the slot is not touched.
  if (!command) return encode_failure(kRefusal);
  return reply_to(std::move(*command), slot, vault_dir);
}

}  // namespace tovir::worker
