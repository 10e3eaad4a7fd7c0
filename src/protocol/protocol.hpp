#pragma once
// The request protocol: one JSON request line in, one JSON response line out.
//
// A request is {"auth": <token>, "command": {"op": <name>, ...members}} or the positional form
// [<token>, [<name>, members in protocol order...]]. Decoding is strict: every failure (bad JSON,
// wrong kind, unknown or duplicate member, missing member, unknown op, number out of range) is
// one and the same refusal, so the front end learns nothing from it. A `conversation` may wrap a
// `conversation` (which the dispatcher refuses) but nothing deeper.

#include <optional>
#include <string_view>

#include "common/json_writer.hpp"
#include "common/secure.hpp"
#include "protocol/command.hpp"

namespace tovir::protocol {

/// The single error text for a request that does not decode or is not authenticated.
inline constexpr std::string_view kRefusal = "local_authentication_required";

/// A decoded request. The token is wiped when it is destroyed.
struct Request {
  SecretString auth;
  Command command;

  Request() = default;
  Request(Request&& other) noexcept;
  Request& operator=(Request&&) = delete;
  ~Request();
};

/// Decodes one request line (its trailing line feed, if any, is white space). nullopt on any
/// decoding failure. Whatever its token: for tools; the worker uses accept_request.
std::optional<Request> decode_request(std::string_view line);

/// The command of a request line whose `auth` equals `token`; nullopt for the refusal (a line
/// that does not decode, or carries another token). The token is found and compared, in constant
/// time, before anything of the command is decoded: a line without the token costs at most one
/// pass over it, however its command is built.
std::optional<Command> accept_request(std::string_view line, const SecretString& token);

/// Decodes a command alone, in object or positional form (used by tools).
std::optional<Command> decode_command(std::string_view text);

/// Writes `command` in its object form, members in protocol order.
void write_command(const Command& command, json::Writer& w);

/// The request line for `command` with token `auth`, without the line feed.
SecretString encode_request(std::string_view auth, const Command& command);

}  // namespace tovir::protocol
