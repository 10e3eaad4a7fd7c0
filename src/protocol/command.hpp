#pragma once
// The 25 commands of the request protocol, one small struct per `op`.
//
// Each struct names its `op`, says in one line what it asks for (`kSummary`), and lists its
// members in protocol order with `members(visitor)`; that one list drives decoding of the object
// form and of the positional form alike, and `tovir-ctl help` describes the commands from it.
// Members that may carry secrets (passphrases, the recovery seed, message texts) are wiping
// strings.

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

/// A fixed text usable as a template argument (an `op` name or a summary), so commands of the
/// same shape are one template.
template <std::size_t N>
struct OpName {
  char text[N]{};
  constexpr OpName(const char (&name)[N]) { std::copy_n(name, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

/// A command without members.
template <OpName Name, OpName Summary>
struct Memberless {
  static constexpr std::string_view kOp = Name.view();
  static constexpr std::string_view kSummary = Summary.view();
  template <class V>
  void members(V&) {}
};

/// A command whose one member is an epoch number.
template <OpName Name, OpName Summary>
struct EpochCommand {
  static constexpr std::string_view kOp = Name.view();
  static constexpr std::string_view kSummary = Summary.view();
  std::uint64_t epoch = 0;
  template <class V>
  void members(V& v) {
    v("epoch", epoch);
  }
};

/// A pairing frame from a named peer, checked against the fingerprint the user confirmed.
template <OpName Name, OpName Summary>
struct ConfirmedFrame {
  static constexpr std::string_view kOp = Name.view();
  static constexpr std::string_view kSummary = Summary.view();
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

using PingCommand = Memberless<"ping", "liveness check">;
using StatusCommand =
    Memberless<"status",
               "summary of the identity, the current conversation and every conversation">;
struct SelectConversationCommand {
  static constexpr std::string_view kOp = "select_conversation";
  static constexpr std::string_view kSummary =
      "make the conversation with peer current, creating it if create is true";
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
  static constexpr std::string_view kSummary =
      "run the nested command in the conversation with peer";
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
  static constexpr std::string_view kSummary =
      "find messages containing query in every conversation";
  SecretString query;
  template <class V>
  void members(V& v) {
    v("query", query);
  }
};
using RequestContactCommand =
    Memberless<"request_contact",
               "mark that contact with the current, not yet paired peer is requested">;
using LockCommand = Memberless<"lock", "lock the vault">;
using ShutdownCommand = Memberless<"shutdown", "lock the vault and stop the worker">;
struct CreateCommand {
  static constexpr std::string_view kOp = "create";
  static constexpr std::string_view kSummary = "create a new identity and its vault";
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
  static constexpr std::string_view kSummary = "unlock the existing vault";
  SecretString passphrase;
  template <class V>
  void members(V& v) {
    v("passphrase", passphrase);
  }
};
using KeyPackageCommand =
    Memberless<"key_package", "the key package the current conversation offers to its peer">;
using SavedWelcomeCommand = Memberless<"saved_welcome", "the Welcome that invite produced, again">;
using PendingCommand =
    Memberless<"pending", "the frames waiting in the outbox to be handed to the peer">;
using DeleteLocalHistoryCommand =
    Memberless<"delete_local_history", "delete the current conversation's history on this device">;
using RecoverySeedCommand = Memberless<"recovery_seed", "the stored recovery seed">;
struct StoreRecoverySeedCommand {
  static constexpr std::string_view kOp = "store_recovery_seed";
  static constexpr std::string_view kSummary = "store the recovery seed with the user's own epoch";
  SecretString seed;
  std::uint64_t epoch = 0;
  template <class V>
  void members(V& v) {
    v("seed", seed);
    v("epoch", epoch);
  }
};
using ObservePeerEpochCommand =
    EpochCommand<"observe_peer_epoch", "report an identity epoch seen for the peer">;
using BindPeerEpochCommand =
    EpochCommand<"bind_peer_epoch", "accept epoch as the peer's current identity epoch">;
using PrepareReaddCommand =
    EpochCommand<"prepare_readd", "give up the group with the peer and offer a re-add key package">;
struct InspectCommand {
  static constexpr std::string_view kOp = "inspect";
  static constexpr std::string_view kSummary =
      "check a contact's key package and show its fingerprint";
  Bytes frame;
  std::string peer;
  template <class V>
  void members(V& v) {
    v("frame", frame);
    v("peer", peer);
  }
};
using InviteCommand =
    ConfirmedFrame<"invite", "invite the peer whose key package is frame; returns the Welcome">;
using JoinCommand = ConfirmedFrame<"join", "join through the Welcome frame from the inviter peer">;
struct SendCommand {
  static constexpr std::string_view kOp = "send";
  static constexpr std::string_view kSummary = "send a text message; returns its frame";
  SecretString text;
  template <class V>
  void members(V& v) {
    v("text", text);
  }
};
struct ReceiveCommand {
  static constexpr std::string_view kOp = "receive";
  static constexpr std::string_view kSummary = "process a frame from the peer";
  Bytes frame;
  template <class V>
  void members(V& v) {
    v("frame", frame);
  }
};
struct ReceiptHandedCommand {
  static constexpr std::string_view kOp = "receipt_handed";
  static constexpr std::string_view kSummary =
      "report that the receipt frame id has been handed to the peer";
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
