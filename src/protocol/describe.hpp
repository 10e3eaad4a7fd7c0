#pragma once
// What each command of the request protocol looks like: its `op`, its summary and its members
// with their kinds, read from the same member lists that decoding uses (command.hpp), so a tool
// that describes the protocol (`tovir-ctl help`) cannot disagree with the worker.

#include <cstdint>
#include <string_view>
#include <vector>

namespace tovir::protocol {

/// The JSON kind of a member: text (a string), flag (true or false), count (an integer
/// 0 to 2^64-1), bytes (an array of integers 0-255) or command (a nested command).
enum class MemberKind : std::uint8_t { Text, Flag, Count, Bytes, Command };

/// "text", "flag", "count", "bytes" or "command".
std::string_view kind_name(MemberKind kind) noexcept;

struct MemberInfo {
  std::string_view name;
  MemberKind kind;
};

struct CommandInfo {
  std::string_view op;
  std::string_view summary;
  std::vector<MemberInfo> members;  // in protocol order
};

/// Every command in protocol order (ping first, receipt_handed last).
std::vector<CommandInfo> describe_commands();

}  // namespace tovir::protocol
