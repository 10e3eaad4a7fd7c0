#pragma once
// The positional form of a request, which the worker reads but never writes: the token and the
// command as arrays, members in protocol order, a nested command positional too.

#include <string_view>

#include "common/secure.hpp"
#include "protocol/protocol.hpp"

namespace tovir::fuzz {

/// [<auth>, [<op>, members...]] without a line feed.
SecretString encode_positional_request(std::string_view auth, const protocol::Command& command);

}  // namespace tovir::fuzz
