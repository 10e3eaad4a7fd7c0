#pragma once
// The 25 commands of the request protocol, one small struct per `op`: the command table.
//
// Each struct names its `op`, says in one line what it asks for (`kSummary`), says whether it
// may run inside `conversation` (`kInConversation`: it acts on the selected conversation), and
// lists its members in protocol order with `fields(self, visit)`; that one list drives decoding
// of the object form and of the positional form alike, writing a command, wiping its secrets,
// and `tovir-ctl help`, which describes the commands from it. Members that may carry secrets
// (passphrases, the recovery seed, message texts) are wiping strings.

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

/// A fixed text usable as a template argument (an `op` name, a summary, a reply's member), so
/// commands of the same shape are one template.
template <std::size_t N>
struct Literal {
  char text[N]{};
  constexpr Literal(const char (&name)[N]) { std::copy_n(name, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

/// Where a command runs: on the vault as a whole, or on the selected conversation, which
/// `conversation` may select for it.
enum class Scope : bool { Vault, Conversation };

/// The `op`, the summary and the scope of a command.
template <Literal Name, Literal Summary, Scope Where>
struct CommandName {
  static constexpr std::string_view kOp = Name.view();
  static constexpr std::string_view kSummary = Summary.view();
  static constexpr bool kInConversation = Where == Scope::Conversation;
};

/// A command without members.
template <Literal Name, Literal Summary, Scope Where>
struct Memberless : CommandName<Name, Summary, Where> {
  static void fields(auto&, auto&&) {}
};

/// A command whose one member is an epoch number.
template <Literal Name, Literal Summary>
struct EpochCommand : CommandName<Name, Summary, Scope::Conversation> {
  std::uint64_t epoch = 0;
  static void fields(auto& self, auto&& visit) { visit("epoch", self.epoch); }
};

/// A pairing frame from a named peer, checked against the fingerprint the user confirmed.
template <Literal Name, Literal Summary>
struct ConfirmedFrame : CommandName<Name, Summary, Scope::Conversation> {
  Bytes frame;
  std::string peer;
  std::string expected;
  static void fields(auto& self, auto&& visit) {
    visit("frame", self.frame);
    visit("peer", self.peer);
    visit("expected", self.expected);
  }
};

using PingCommand = Memberless<"ping", "liveness check", Scope::Vault>;
using StatusCommand =
    Memberless<"status", "summary of the identity, the current conversation and every conversation",
               Scope::Conversation>;
struct SelectConversationCommand
    : CommandName<"select_conversation",
                  "make the conversation with peer current, creating it if create is true",
                  Scope::Vault> {
  std::string peer;
  bool create = false;
  static void fields(auto& self, auto&& visit) {
    visit("peer", self.peer);
    visit("create", self.create);
  }
};
struct ConversationCommand
    : CommandName<"conversation", "run the nested command in the conversation with peer",
                  Scope::Vault> {
  std::string peer;
  CommandBox command;
  static void fields(auto& self, auto&& visit) {
    visit("peer", self.peer);
    visit("command", self.command);
  }
};
struct SearchCommand
    : CommandName<"search", "find messages containing query in every conversation", Scope::Vault> {
  SecretString query;
  static void fields(auto& self, auto&& visit) { visit("query", self.query); }
};
using RequestContactCommand =
    Memberless<"request_contact", "mark that contact with the current, not yet paired peer is requested",
               Scope::Conversation>;
using LockCommand = Memberless<"lock", "lock the vault", Scope::Vault>;
using ShutdownCommand = Memberless<"shutdown", "lock the vault and stop the worker", Scope::Vault>;
struct CreateCommand : CommandName<"create", "create a new identity and its vault", Scope::Vault> {
  std::string handle;
  SecretString passphrase;
  static void fields(auto& self, auto&& visit) {
    visit("handle", self.handle);
    visit("passphrase", self.passphrase);
  }
};
struct OpenCommand : CommandName<"open", "unlock the existing vault", Scope::Vault> {
  SecretString passphrase;
  static void fields(auto& self, auto&& visit) { visit("passphrase", self.passphrase); }
};
using KeyPackageCommand =
    Memberless<"key_package", "the key package the current conversation offers to its peer",
               Scope::Conversation>;
using SavedWelcomeCommand =
    Memberless<"saved_welcome", "the Welcome that invite produced, again", Scope::Conversation>;
using PendingCommand = Memberless<"pending", "the frames waiting in the outbox to be handed to the peer",
                                  Scope::Conversation>;
using DeleteLocalHistoryCommand =
    Memberless<"delete_local_history", "delete the current conversation's history on this device",
               Scope::Conversation>;
using RecoverySeedCommand = Memberless<"recovery_seed", "the stored recovery seed", Scope::Vault>;
struct StoreRecoverySeedCommand
    : CommandName<"store_recovery_seed", "store the recovery seed with the user's own epoch",
                  Scope::Vault> {
  SecretString seed;
  std::uint64_t epoch = 0;
  static void fields(auto& self, auto&& visit) {
    visit("seed", self.seed);
    visit("epoch", self.epoch);
  }
};
using ObservePeerEpochCommand =
    EpochCommand<"observe_peer_epoch", "report an identity epoch seen for the peer">;
using BindPeerEpochCommand =
    EpochCommand<"bind_peer_epoch", "accept epoch as the peer's current identity epoch">;
using PrepareReaddCommand =
    EpochCommand<"prepare_readd", "give up the group with the peer and offer a re-add key package">;
struct InspectCommand
    : CommandName<"inspect", "check a contact's key package and show its fingerprint",
                  Scope::Conversation> {
  Bytes frame;
  std::string peer;
  static void fields(auto& self, auto&& visit) {
    visit("frame", self.frame);
    visit("peer", self.peer);
  }
};
using InviteCommand =
    ConfirmedFrame<"invite", "invite the peer whose key package is frame; returns the Welcome">;
using JoinCommand = ConfirmedFrame<"join", "join through the Welcome frame from the inviter peer">;
struct SendCommand
    : CommandName<"send", "send a text message; returns its frame", Scope::Conversation> {
  SecretString text;
  static void fields(auto& self, auto&& visit) { visit("text", self.text); }
};
struct ReceiveCommand : CommandName<"receive", "process a frame from the peer", Scope::Conversation> {
  Bytes frame;
  static void fields(auto& self, auto&& visit) { visit("frame", self.frame); }
};
struct ReceiptHandedCommand
    : CommandName<"receipt_handed", "report that the receipt frame id has been handed to the peer",
                  Scope::Conversation> {
  std::string id;
  static void fields(auto& self, auto&& visit) { visit("id", self.id); }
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

/// True when `command` may run inside `conversation`.
bool runs_in_conversation(const Command& command) noexcept;

}  // namespace tovir::protocol
