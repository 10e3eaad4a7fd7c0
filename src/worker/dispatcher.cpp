#include "worker/dispatcher.hpp"

#include <type_traits>

#include "conversations/search.hpp"
#include "conversations/selection.hpp"
#include "conversations/status.hpp"
#include "unlocked/client.hpp"
#include "pairing/epochs.hpp"
#include "pairing/identity.hpp"
#include "pairing/invitation.hpp"
#include "pairing/key_packages.hpp"
#include "pairing/recovery_seed.hpp"
#include "transport/history.hpp"
#include "transport/messaging.hpp"
#include "transport/receiving.hpp"

namespace tovir::worker {

using namespace protocol;  // the command types

namespace {

json::Value flag_object(const char* name) {
  json::Value v = json::Value::object();
  v.set(name, json::Value::boolean(true));
  return v;
}

// Commands that may run inside `conversation`.
bool allowed_in_conversation(const Command& c) noexcept {
  return std::visit(
      [](const auto& cmd) {
        using T = std::decay_t<decltype(cmd)>;
        return std::is_same_v<T, StatusCommand> || std::is_same_v<T, RequestContactCommand> ||
               std::is_same_v<T, KeyPackageCommand> || std::is_same_v<T, SavedWelcomeCommand> ||
               std::is_same_v<T, PendingCommand> || std::is_same_v<T, DeleteLocalHistoryCommand> ||
               std::is_same_v<T, ObservePeerEpochCommand> || std::is_same_v<T, BindPeerEpochCommand> ||
               std::is_same_v<T, PrepareReaddCommand> || std::is_same_v<T, InspectCommand> ||
               std::is_same_v<T, InviteCommand> || std::is_same_v<T, JoinCommand> || std::is_same_v<T, SendCommand> ||
               std::is_same_v<T, ReceiveCommand> || std::is_same_v<T, ReceiptHandedCommand>;
      },
      c.value);
}

constexpr CoreError kVaultLocked = CoreError::operation("vault locked");

}  // namespace

struct ClientSlot::Impl {
  std::unique_ptr<Client> client;
};

ClientSlot::ClientSlot() : impl_(std::make_unique<Impl>()) {}
ClientSlot::~ClientSlot() { release(); }
bool ClientSlot::empty() const noexcept { return impl_->client == nullptr; }
void ClientSlot::release() noexcept { impl_->client.reset(); }

namespace {

using json::Value;

Value frame_object(Bytes frame) {
  Value v = Value::object();
  v.set("frame", Value::bytes(std::move(frame)));
  return v;
}

Value entries_object(std::vector<transport::PendingEnvelope> entries) {
  Value::Array list;
  list.reserve(entries.size());
  for (auto& e : entries) {
    Value entry = Value::object();
    entry.set("frame", Value::bytes(std::move(e.frame)));
    entry.set("id", Value::string(e.id));
    entry.set("receipt", Value::boolean(e.receipt));
    list.push_back(std::move(entry));
  }
  Value v = Value::object();
  v.set("entries", Value::array(std::move(list)));
  return v;
}

Value event_object(transport::ReceiveEvent event) {
  Value v = Value::object();
  if (auto* m = std::get_if<transport::MessageEvent>(&event)) {
    v.set("id", Value::string(m->id));
    v.set("kind", Value::string("message"));
    v.set("receipt", Value::bytes(std::move(m->receipt)));
    v.set("text", Value::string(std::move(m->text)));
  } else if (auto* d = std::get_if<transport::DeliveredEvent>(&event)) {
    v.set("id", Value::string(d->id));
    v.set("kind", Value::string("delivered"));
  } else {
    auto& dup = std::get<transport::DuplicateEvent>(event);
    v.set("kind", Value::string("duplicate"));
    v.set("receipt", dup.receipt ? Value::bytes(std::move(*dup.receipt)) : Value::null());
  }
  return v;
}

// The status object after an operation that succeeded; the operation's error otherwise.
Result<Value> then_status(const Result<void>& done, const Client& client) {
  if (!done) return fail(done.error());
  return conversations::status(client);
}

template <class T, class F>
Result<Value> map(Result<T> result, F&& to_value) {
  if (!result) return fail(result.error());
  return to_value(std::move(*result));
}

}  // namespace

class Dispatcher {
 public:
  static Result<Value> run(Command& command, ClientSlot& slot, const std::string& dir) {
    return std::visit([&](auto& cmd) { return on(cmd, slot, dir); }, command.value);
  }

 private:
  static Result<Value> on(PingCommand&, ClientSlot&, const std::string&) { return flag_object("ready"); }
  static Result<Value> on(LockCommand&, ClientSlot& slot, const std::string&) {
    slot.release();
    return flag_object("locked");
  }
  static Result<Value> on(ShutdownCommand&, ClientSlot&, const std::string&) {
    return flag_object("stopped");
  }
  static Result<Value> on(CreateCommand& c, ClientSlot& slot, const std::string& dir) {
    if (!slot.empty()) return fail(ErrorKind::VaultInUse);
    auto client = pairing::create_identity(c.handle, dir, c.passphrase);
    wipe(c.passphrase);
    return fill(slot, std::move(client));
  }
  static Result<Value> on(OpenCommand& c, ClientSlot& slot, const std::string& dir) {
    if (!slot.empty()) return fail(ErrorKind::VaultInUse);
    auto client = open_vault(dir, c.passphrase);
    wipe(c.passphrase);
    return fill(slot, std::move(client));
  }
  static Result<Value> on(ConversationCommand& c, ClientSlot& slot, const std::string& dir) {
    if (!allowed_in_conversation(*c.command.command)) return fail(ErrorKind::InvalidMessage);
    if (slot.empty()) return fail(kVaultLocked);
    if (auto selected = conversations::select_conversation(*slot.impl_->client, c.peer, false);
        !selected) {
      return fail(selected.error());
    }
    return run(*c.command.command, slot, dir);
  }
  // Every other command needs the unlocked vault.
  template <class Cmd>
  static Result<Value> on(Cmd& cmd, ClientSlot& slot, const std::string&) {
    if (slot.empty()) return fail(kVaultLocked);
    return on_client(cmd, *slot.impl_->client);
  }

  static Result<Value> fill(ClientSlot& slot, Result<std::unique_ptr<Client>> client) {
    if (!client) return fail(client.error());
    slot.impl_->client = std::move(*client);
    return conversations::status(*slot.impl_->client);
  }

  static Result<Value> on_client(StatusCommand&, Client& c) { return conversations::status(c); }
  static Result<Value> on_client(SelectConversationCommand& cmd, Client& c) {
    return then_status(conversations::select_conversation(c, cmd.peer, cmd.create), c);
  }
  static Result<Value> on_client(SearchCommand& cmd, Client& c) {
    return conversations::search(c, cmd.query);
  }
  static Result<Value> on_client(RequestContactCommand&, Client& c) {
    return then_status(conversations::request_contact(c), c);
  }
  static Result<Value> on_client(KeyPackageCommand&, Client& c) {
    return map(pairing::key_package(c), frame_object);
  }
  static Result<Value> on_client(SavedWelcomeCommand&, Client& c) {
    return map(pairing::saved_welcome(c), frame_object);
  }
  static Result<Value> on_client(PendingCommand&, Client& c) {
    return map(transport::pending(c), entries_object);
  }
  static Result<Value> on_client(DeleteLocalHistoryCommand&, Client& c) {
    auto done = transport::delete_local_history(c);
    if (!done) return fail(done.error());
    return flag_object("deletedLocally");
  }
  static Result<Value> on_client(RecoverySeedCommand&, Client& c) {
    return map(pairing::recovery_seed(c), [](SecretString seed) {
      Value v = Value::object();
      v.set("seed", Value::string(std::move(seed)));
      return v;
    });
  }
  static Result<Value> on_client(StoreRecoverySeedCommand& cmd, Client& c) {
    auto done = pairing::store_recovery_seed(c, cmd.seed, cmd.epoch);
    wipe(cmd.seed);
    if (!done) return fail(done.error());
    return flag_object("saved");
  }
  static Result<Value> on_client(ObservePeerEpochCommand& cmd, Client& c) {
    return then_status(pairing::observe_peer_epoch(c, cmd.epoch), c);
  }
  static Result<Value> on_client(BindPeerEpochCommand& cmd, Client& c) {
    return then_status(pairing::bind_peer_epoch(c, cmd.epoch), c);
  }
  static Result<Value> on_client(PrepareReaddCommand& cmd, Client& c) {
    return then_status(pairing::prepare_readd(c, cmd.epoch), c);
  }
  static Result<Value> on_client(InspectCommand& cmd, Client& c) {
    return map(pairing::inspect_key_package(c, cmd.frame, cmd.peer), [](std::string fp) {
      Value v = Value::object();
      v.set("fingerprint", Value::string(fp));
      return v;
    });
  }
  static Result<Value> on_client(InviteCommand& cmd, Client& c) {
    return map(pairing::invite(c, cmd.frame, cmd.peer, cmd.expected), frame_object);
  }
  static Result<Value> on_client(JoinCommand& cmd, Client& c) {
    return then_status(pairing::join(c, cmd.frame, cmd.peer, cmd.expected), c);
  }
  static Result<Value> on_client(SendCommand& cmd, Client& c) {
    return map(transport::send(c, cmd.text), frame_object);
  }
  static Result<Value> on_client(ReceiveCommand& cmd, Client& c) {
    return map(transport::receive_event(c, cmd.frame), event_object);
  }
  static Result<Value> on_client(ReceiptHandedCommand& cmd, Client& c) {
    auto done = transport::receipt_handed(c, cmd.id);
    if (!done) return fail(done.error());
    return flag_object("retired");
  }
};

Result<json::Value> dispatch(protocol::Command&& command, ClientSlot& slot, const std::string& vault_dir) {
  auto result = Dispatcher::run(command, slot, vault_dir);
  wipe_secrets(command);
  return result;
}

}  // namespace tovir::worker
