#include "bin/core-worker/dispatcher.hpp"

#include <type_traits>

namespace tovir::worker {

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
        return std::is_same_v<T, Status> || std::is_same_v<T, RequestContact> ||
               std::is_same_v<T, KeyPackage> || std::is_same_v<T, SavedWelcome> ||
               std::is_same_v<T, Pending> || std::is_same_v<T, DeleteLocalHistory> ||
               std::is_same_v<T, ObservePeerEpoch> || std::is_same_v<T, BindPeerEpoch> ||
               std::is_same_v<T, PrepareReadd> || std::is_same_v<T, Inspect> ||
               std::is_same_v<T, Invite> || std::is_same_v<T, Join> || std::is_same_v<T, Send> ||
               std::is_same_v<T, Receive> || std::is_same_v<T, ReceiptHanded>;
      },
      c.value);
}

constexpr CoreError kVaultLocked = CoreError::operation("vault locked");

// Wipes every secret a command carries.
void wipe_secrets(Command& c) noexcept {
  std::visit(
      [](auto& cmd) {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, Create> || std::is_same_v<T, Open>) wipe(cmd.passphrase);
        if constexpr (std::is_same_v<T, StoreRecoverySeed>) wipe(cmd.seed);
        if constexpr (std::is_same_v<T, Send>) wipe(cmd.text);
        if constexpr (std::is_same_v<T, Search>) wipe(cmd.query);
        if constexpr (std::is_same_v<T, Conversation>) {
          if (cmd.command.command) wipe_secrets(*cmd.command.command);
        }
      },
      c.value);
}

}  // namespace

struct ClientSlot::Impl {};

ClientSlot::ClientSlot() : impl_(std::make_unique<Impl>()) {}
ClientSlot::~ClientSlot() { release(); }
bool ClientSlot::empty() const noexcept { return true; }
void ClientSlot::release() noexcept {}

class Dispatcher {
 public:
  static Result<json::Value> run(Command& command, ClientSlot& slot, const std::string& dir) {
    return std::visit([&](auto& cmd) { return on(cmd, command, slot, dir); }, command.value);
  }

 private:
  static Result<json::Value> on(Ping&, Command&, ClientSlot&, const std::string&) {
    return flag_object("ready");
  }
  static Result<json::Value> on(Lock&, Command&, ClientSlot& slot, const std::string&) {
    slot.release();
    return flag_object("locked");
  }
  static Result<json::Value> on(Shutdown&, Command&, ClientSlot&, const std::string&) {
    return flag_object("stopped");
  }
  static Result<json::Value> on(Create&, Command&, ClientSlot& slot, const std::string&) {
    if (!slot.empty()) return fail(ErrorKind::VaultInUse);
    return fail(kVaultLocked);
  }
  static Result<json::Value> on(Open&, Command&, ClientSlot& slot, const std::string&) {
    if (!slot.empty()) return fail(ErrorKind::VaultInUse);
    return fail(kVaultLocked);
  }
  static Result<json::Value> on(Conversation& c, Command&, ClientSlot& slot,
                                const std::string& dir) {
    if (!allowed_in_conversation(*c.command.command)) return fail(ErrorKind::InvalidMessage);
    if (slot.empty()) return fail(kVaultLocked);
    return run(*c.command.command, slot, dir);
  }
  template <class Other>
  static Result<json::Value> on(Other&, Command&, ClientSlot& slot, const std::string&) {
    if (slot.empty()) return fail(kVaultLocked);
    return fail(kVaultLocked);
  }
};

Result<json::Value> dispatch(Command&& command, ClientSlot& slot, const std::string& vault_dir) {
  auto result = Dispatcher::run(command, slot, vault_dir);
  wipe_secrets(command);
  return result;
}

}  // namespace tovir::worker
