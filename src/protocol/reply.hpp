#pragma once
// The replies of the request protocol: what each command answers, and the response lines.
//
// A reply is a struct; the operations of the domain return theirs (conversations::Status,
// transport::ReceiveEvent, ...), the others are defined here. This file alone knows the names of
// their members on the wire: a field list per reply type (reply.cpp) drives both the exact size
// of a response line and its writing, so a large reply is written into one buffer reserved once.
// Members are written in ascending byte order of their names at every depth.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/secure.hpp"
#include "conversations/search.hpp"
#include "conversations/status.hpp"
#include "protocol/command.hpp"
#include "transport/messaging.hpp"
#include "transport/receiving.hpp"

namespace tovir::protocol {

/// A reply whose value is one member, `Name`, set to true.
template <Literal Name>
struct Done {
  static constexpr std::string_view kName = Name.view();
};
using Ready = Done<"ready">;                    // ping
using Locked = Done<"locked">;                  // lock
using Stopped = Done<"stopped">;                // shutdown
using DeletedLocally = Done<"deletedLocally">;  // delete_local_history
using Saved = Done<"saved">;                    // store_recovery_seed
using Retired = Done<"retired">;                // receipt_handed

/// A frame to carry to the peer: key_package, saved_welcome, invite, send.
struct FrameReply {
  Bytes frame;
};
/// The outbox: pending.
struct EntriesReply {
  std::vector<transport::PendingEnvelope> entries;
};
/// The recovery seed: recovery_seed.
struct SeedReply {
  SecretString seed;
};
/// A key package's fingerprint: inspect.
struct FingerprintReply {
  std::string fingerprint;
};
/// The messages found: search.
struct SearchReply {
  std::vector<conversations::SearchHit> messages;
};

/// Every reply a command may give: status for create, open, status and every command that
/// changes the conversation's state, an event for receive.
using Reply = std::variant<Ready, Locked, Stopped, DeletedLocally, Saved, Retired, FrameReply,
                           EntriesReply, SeedReply, FingerprintReply, SearchReply,
                           conversations::Status, transport::ReceiveEvent>;

/// {"ok":true,"value":<reply>} without the line feed, in a buffer with room for it.
SecretString encode_success(const Reply& reply);
/// {"error":<text>,"ok":false} without the line feed.
SecretString encode_failure(std::string_view error_text);

/// The exact length of the JSON value of `reply`.
std::size_t encoded_size(const Reply& reply);

}  // namespace tovir::protocol
