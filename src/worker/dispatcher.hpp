#pragma once
// Turns one authenticated command into one operation on the unlocked vault, and the operation's
// result into the command's reply.

#include <memory>
#include <string>

#include "common/core_error.hpp"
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

}  // namespace tovir::worker
