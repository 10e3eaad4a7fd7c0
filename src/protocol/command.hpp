#pragma once
// The 25 commands of the request protocol, one small struct per `op`.
//
// Each struct names its `op` and lists its members in protocol order with `members(visitor)`;
// that one list drives decoding of the object form and of the positional form alike. Members
// that may carry secrets (passphrases, the recovery seed, message texts) are wiping strings.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "common/secure.hpp"

namespace tovir::protocol {

struct Command;

/// The nested command of `conversation`, owned through a pointer because Command is recursive.
struct CommandBox {
  std::unique_ptr<Command> command;
};

/// An `op` name usable as a template argument, so commands of the same shape are one template.
template <std::size_t N>
struct OpName {
  char text[N]{};
  constexpr OpName(const char (&name)[N]) { std::copy_n(name, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

/// A command without members.
template <OpName Name>
struct Memberless {
  static constexpr std::string_view kOp = Name.view();
  template <class V>
  void members(V&) {}
};

/// A command whose one member is an epoch number.
template <OpName Name>
struct EpochCommand {
  static constexpr std::string_view kOp = Name.view();
  std::uint64_t epoch = 0;
  template <class V>
  void members(V& v) {
    v("epoch", epoch);
  }
};

/// A pairing frame from a named peer, checked against the fingerprint the user confirmed.
template <OpName Name>
struct ConfirmedFrame {
  static constexpr std::string_view kOp = Name.view();
  Bytes frame;
  std::string peer;
  std::string expected;
  template <class V>
  void members(V& v) {
    v("frame", frame);
    v("peer", peer);
    v("expected", expected);
  }
};

using PingCommand = Memberless<"ping">;
using StatusCommand = Memberless<"status">;
struct SelectConversationCommand {
  static constexpr std::string_view kOp = "select_conversation";
  std::string peer;
  bool create = false;
  template <class V>
  void members(V& v) {
    v("peer", peer);
    v("create", create);
  }
};
struct ConversationCommand {
  static constexpr std::string_view kOp = "conversation";
  std::string peer;
  CommandBox command;
  template <class V>
  void members(V& v) {
    v("peer", peer);
    v("command", command);
  }
};
struct SearchCommand {
  static constexpr std::string_view kOp = "search";
  SecretString query;
  template <class V>
  void members(V& v) {
    v("query", query);
  }
};
using RequestContactCommand = Memberless<"request_contact">;
using LockCommand = Memberless<"lock">;
using ShutdownCommand = Memberless<"shutdown">;
struct CreateCommand {
  static constexpr std::string_view kOp = "create";
  std::string handle;
  SecretString passphrase;
  template <class V>
  void members(V& v) {
    v("handle", handle);
    v("passphrase", passphrase);
  }
};
struct OpenCommand {
  static constexpr std::string_view kOp = "open";
  SecretString passphrase;
  template <class V>
  void members(V& v) {
    v("passphrase", passphrase);
  }
};
using KeyPackageCommand = Memberless<"key_package">;
using SavedWelcomeCommand = Memberless<"saved_welcome">;
using PendingCommand = Memberless<"pending">;
using DeleteLocalHistoryCommand = Memberless<"delete_local_history">;
using RecoverySeedCommand = Memberless<"recovery_seed">;
struct StoreRecoverySeedCommand {
  static constexpr std::string_view kOp = "store_recovery_seed";
  SecretString seed;
  std::uint64_t epoch = 0;
  template <class V>
  void members(V& v) {
    v("seed", seed);
    v("epoch", epoch);
  }
};
using ObservePeerEpochCommand = EpochCommand<"observe_peer_epoch">;
using BindPeerEpochCommand = EpochCommand<"bind_peer_epoch">;
using PrepareReaddCommand = EpochCommand<"prepare_readd">;
struct InspectCommand {
  static constexpr std::string_view kOp = "inspect";
  Bytes frame;
  std::string peer;
  template <class V>
  void members(V& v) {
    v("frame", frame);
    v("peer", peer);
  }
};
using InviteCommand = ConfirmedFrame<"invite">;
using JoinCommand = ConfirmedFrame<"join">;
struct SendCommand {
  static constexpr std::string_view kOp = "send";
  SecretString text;
  template <class V>
  void members(V& v) {
    v("text", text);
  }
};
struct ReceiveCommand {
  static constexpr std::string_view kOp = "receive";
  Bytes frame;
  template <class V>
  void members(V& v) {
    v("frame", frame);
  }
};
struct ReceiptHandedCommand {
  static constexpr std::string_view kOp = "receipt_handed";
  std::string id;
  template <class V>
  void members(V& v) {
    v("id", id);
  }
};

/// In the protocol's numbering order (ping = 0 ... receipt_handed = 24).
using CommandVariant =
    std::variant<PingCommand, StatusCommand, SelectConversationCommand, ConversationCommand, SearchCommand, RequestContactCommand, LockCommand,
                 ShutdownCommand, CreateCommand, OpenCommand, KeyPackageCommand, SavedWelcomeCommand, PendingCommand, DeleteLocalHistoryCommand,
                 RecoverySeedCommand, StoreRecoverySeedCommand, ObservePeerEpochCommand, BindPeerEpochCommand, PrepareReaddCommand,
                 InspectCommand, InviteCommand, JoinCommand, SendCommand, ReceiveCommand, ReceiptHandedCommand>;

/// One decoded command. Its secrets (passphrases, the seed, texts, queries) are wiped when it is
/// destroyed or moved from, including the short ones a string keeps inside itself, so a command
/// refused half-way through decoding leaves nothing behind either.
struct Command {
  CommandVariant value;

  Command() = default;
  Command(CommandVariant v) noexcept : value(std::move(v)) {}
  Command(Command&& other) noexcept;
  Command& operator=(Command&& other) noexcept;
  ~Command();
};

/// Overwrites every secret member of `command` (and of a nested command) with zeros.
void wipe_secrets(Command& command) noexcept;

/// The `op` name of a command.
std::string_view op_name(const Command& command) noexcept;

}  // namespace tovir::protocol
