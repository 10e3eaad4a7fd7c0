#pragma once
// Turns one authenticated command into one operation on the unlocked vault, and the operation's
// result into the command's reply.

#include <memory>
#include <string>
#include <string_view>

#include "common/core_error.hpp"
#include "common/secure.hpp"
#include "protocol/command.hpp"
#include "protocol/reply.hpp"

namespace tovir::worker {

/// The client slot: empty, or the one unlocked vault. Owned by the connection loop.
class ClientSlot {
 public:
  ClientSlot();
  ~ClientSlot();
  ClientSlot(const ClientSlot&) = delete;
  ClientSlot& operator=(const ClientSlot&) = delete;

  bool empty() const noexcept;
  /// Releases the unlocked vault, if any: its secrets are wiped and the directory lock freed.
  void release() noexcept;

 private:
  friend class Dispatcher;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Runs `command` against the slot. `vault_dir` is the directory from the command line.
/// Consumes the command so that secrets inside it (passphrases, the seed) are wiped as soon as
/// they are no longer needed, on every path.
[[nodiscard]] Result<protocol::Reply> dispatch(protocol::Command&& command, ClientSlot& slot,
                                               const std::string& vault_dir);

/// Runs `command` as dispatch() does and encodes the outcome as the reply line's text (without
/// its line feed): the success envelope with the reply, or the failure envelope with the error.
[[nodiscard]] SecretString reply_to(protocol::Command&& command, ClientSlot& slot,
                                    const std::string& vault_dir);

/// Answers one request line as the connection loop does: a line that does not carry `token`, or
/// does not decode, gets the refusal; any other is dispatched. The loop itself calls the two steps
/// apart (it checks a line as soon as it is complete, and dispatches in turn); tools and tests
/// that need no sockets call this.
[[nodiscard]] SecretString answer_line(std::string_view line, const SecretString& token,
                                       ClientSlot& slot, const std::string& vault_dir);

}  // namespace tovir::worker
