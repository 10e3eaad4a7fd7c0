#pragma once
// The 25 commands of the request protocol, one small struct per `op`.
//
// Each struct names its `op` and lists its members in protocol order with `members(visitor)`;
// that one list drives decoding of the object form and of the positional form alike. Members
// that may carry secrets (passphrases, the recovery seed, message texts) are wiping strings.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "common/secure.hpp"

namespace tovir::worker {

struct Command;

/// The nested command of `conversation`, owned through a pointer because Command is recursive.
struct CommandBox {
  std::unique_ptr<Command> command;
};

#define TOVIR_NO_MEMBERS \
  template <class V>     \
  void members(V&) {}

struct Ping {
  static constexpr std::string_view kOp = "ping";
  TOVIR_NO_MEMBERS
};
struct Status {
  static constexpr std::string_view kOp = "status";
  TOVIR_NO_MEMBERS
};
struct SelectConversation {
  static constexpr std::string_view kOp = "select_conversation";
  std::string peer;
  bool create = false;
  template <class V>
  void members(V& v) {
    v("peer", peer);
    v("create", create);
  }
};
struct Conversation {
  static constexpr std::string_view kOp = "conversation";
  std::string peer;
  CommandBox command;
  template <class V>
  void members(V& v) {
    v("peer", peer);
    v("command", command);
  }
};
struct Search {
  static constexpr std::string_view kOp = "search";
  SecretString query;
  template <class V>
  void members(V& v) {
    v("query", query);
  }
};
struct RequestContact {
  static constexpr std::string_view kOp = "request_contact";
  TOVIR_NO_MEMBERS
};
struct Lock {
  static constexpr std::string_view kOp = "lock";
  TOVIR_NO_MEMBERS
};
struct Shutdown {
  static constexpr std::string_view kOp = "shutdown";
  TOVIR_NO_MEMBERS
};
struct Create {
  static constexpr std::string_view kOp = "create";
  std::string handle;
  SecretString passphrase;
  template <class V>
  void members(V& v) {
    v("handle", handle);
    v("passphrase", passphrase);
  }
};
struct Open {
  static constexpr std::string_view kOp = "open";
  SecretString passphrase;
  template <class V>
  void members(V& v) {
    v("passphrase", passphrase);
  }
};
struct KeyPackage {
  static constexpr std::string_view kOp = "key_package";
  TOVIR_NO_MEMBERS
};
struct SavedWelcome {
  static constexpr std::string_view kOp = "saved_welcome";
  TOVIR_NO_MEMBERS
};
struct Pending {
  static constexpr std::string_view kOp = "pending";
  TOVIR_NO_MEMBERS
};
struct DeleteLocalHistory {
  static constexpr std::string_view kOp = "delete_local_history";
  TOVIR_NO_MEMBERS
};
struct RecoverySeed {
  static constexpr std::string_view kOp = "recovery_seed";
  TOVIR_NO_MEMBERS
};
struct StoreRecoverySeed {
  static constexpr std::string_view kOp = "store_recovery_seed";
  SecretString seed;
  std::uint64_t epoch = 0;
  template <class V>
  void members(V& v) {
    v("seed", seed);
    v("epoch", epoch);
  }
};
struct ObservePeerEpoch {
  static constexpr std::string_view kOp = "observe_peer_epoch";
  std::uint64_t epoch = 0;
  template <class V>
  void members(V& v) {
    v("epoch", epoch);
  }
};
struct BindPeerEpoch {
  static constexpr std::string_view kOp = "bind_peer_epoch";
  std::uint64_t epoch = 0;
  template <class V>
  void members(V& v) {
    v("epoch", epoch);
  }
};
struct PrepareReadd {
  static constexpr std::string_view kOp = "prepare_readd";
  std::uint64_t epoch = 0;
  template <class V>
  void members(V& v) {
    v("epoch", epoch);
  }
};
struct Inspect {
  static constexpr std::string_view kOp = "inspect";
  Bytes frame;
  std::string peer;
  template <class V>
  void members(V& v) {
    v("frame", frame);
    v("peer", peer);
  }
};
struct Invite {
  static constexpr std::string_view kOp = "invite";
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
struct Join {
  static constexpr std::string_view kOp = "join";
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
struct Send {
  static constexpr std::string_view kOp = "send";
  SecretString text;
  template <class V>
  void members(V& v) {
    v("text", text);
  }
};
struct Receive {
  static constexpr std::string_view kOp = "receive";
  Bytes frame;
  template <class V>
  void members(V& v) {
    v("frame", frame);
  }
};
struct ReceiptHanded {
  static constexpr std::string_view kOp = "receipt_handed";
  std::string id;
  template <class V>
  void members(V& v) {
    v("id", id);
  }
};

#undef TOVIR_NO_MEMBERS

/// In the protocol's numbering order (ping = 0 ... receipt_handed = 24).
using CommandVariant =
    std::variant<Ping, Status, SelectConversation, Conversation, Search, RequestContact, Lock,
                 Shutdown, Create, Open, KeyPackage, SavedWelcome, Pending, DeleteLocalHistory,
                 RecoverySeed, StoreRecoverySeed, ObservePeerEpoch, BindPeerEpoch, PrepareReadd,
                 Inspect, Invite, Join, Send, Receive, ReceiptHanded>;

struct Command {
  CommandVariant value;
};

/// The `op` name of a command.
std::string_view op_name(const Command& command) noexcept;

}  // namespace tovir::worker
