#include "protocol/describe.hpp"

#include <utility>
#include <variant>

#include "protocol/command.hpp"

namespace tovir::protocol {

namespace {

// The kind of each member type a command may hold; a new member type fails to compile here
// until it is given its kind.
constexpr MemberKind kind_of(const std::string&) noexcept { return MemberKind::Text; }
constexpr MemberKind kind_of(const SecretString&) noexcept { return MemberKind::Text; }
constexpr MemberKind kind_of(const bool&) noexcept { return MemberKind::Flag; }
constexpr MemberKind kind_of(const std::uint64_t&) noexcept { return MemberKind::Count; }
constexpr MemberKind kind_of(const Bytes&) noexcept { return MemberKind::Bytes; }
constexpr MemberKind kind_of(const CommandBox&) noexcept { return MemberKind::Command; }

template <std::size_t... I>
std::vector<CommandInfo> describe_all(std::index_sequence<I...>) {
  std::vector<CommandInfo> out;
  out.reserve(sizeof...(I));
  auto describe = [&out]<class Cmd>(const Cmd& probe) {
    CommandInfo info{Cmd::kOp, Cmd::kSummary, {}};
    Cmd::fields(probe, [&info](std::string_view name, const auto& field) {
      info.members.push_back({name, kind_of(field)});
    });
    out.push_back(std::move(info));
  };
  (describe(std::variant_alternative_t<I, CommandVariant>{}), ...);
  return out;
}

}  // namespace

std::string_view kind_name(MemberKind kind) noexcept {
  switch (kind) {
    case MemberKind::Text: return "text";
    case MemberKind::Flag: return "flag";
    case MemberKind::Count: return "count";
    case MemberKind::Bytes: return "bytes";
    case MemberKind::Command: return "command";
  }
  return "text";
}

std::vector<CommandInfo> describe_commands() {
  return describe_all(std::make_index_sequence<std::variant_size_v<CommandVariant>>{});
}

}  // namespace tovir::protocol
