#include "protocol/protocol.hpp"

#include <utility>
#include <vector>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

namespace tovir::protocol {

namespace {

using json::Kind;
using json::Reader;

// How deep commands nest: `conversation` wraps one command, and a wrapped `conversation` still
// decodes (the dispatcher refuses it with its own error) but may not wrap another. Bounding the
// nesting bounds the work: every level is scanned once more by the level that holds it.
constexpr int kMaxCommandDepth = 3;

std::optional<Command> decode_command_text(std::string_view text, int depth);

// Reads one member value of the kind its C++ type names.
bool read_member(Reader& r, std::string& out) { return r.read_string(out); }
bool read_member(Reader& r, SecretString& out) { return r.read_string(out); }
bool read_member(Reader& r, bool& out) { return r.read_bool(out); }
bool read_member(Reader& r, std::uint64_t& out) { return r.read_u64(out); }
bool read_member(Reader& r, Bytes& out) { return r.read_bytes(out); }
// Decodes a value captured as raw text: exactly one value of the member's kind. `depth` is that
// of the command the member belongs to.
template <class T>
bool read_span(std::string_view span, T& out, int /*depth*/) {
  Reader r(span);
  return read_member(r, out) && r.finish();
}

template <>
bool read_span<CommandBox>(std::string_view span, CommandBox& out, int depth) {
  if (depth >= kMaxCommandDepth) return false;
  auto nested = decode_command_text(span, depth + 1);
  if (!nested) return false;
  out.command = std::make_unique<Command>(std::move(*nested));
  return true;
}

// Captures the raw text of the next value of `r`.
bool capture(Reader& r, std::string_view text, std::string_view& span) {
  if (r.peek() == Kind::Invalid) return r.reject();
  const std::size_t start = r.offset();
  if (!r.skip_value()) return false;
  span = text.substr(start, r.offset() - start);
  return true;
}

// The members of a command object, with their raw values.
struct RawMember {
  std::string name;
  std::string_view value;
};

bool collect_members(std::string_view text, std::vector<RawMember>& members) {
  Reader r(text);
  if (!r.begin_object()) return false;
  std::string_view key;
  while (r.next_key(key)) {
    RawMember m{std::string(key), {}};
    if (!capture(r, text, m.value)) return false;
    members.push_back(std::move(m));
  }
  return !r.failed() && r.finish();
}

// Constructs the alternative whose kOp equals `op`.
template <std::size_t I = 0>
bool make_command(std::string_view op, CommandVariant& out) {
  if constexpr (I == std::variant_size_v<CommandVariant>) {
    return false;
  } else {
    using Alt = std::variant_alternative_t<I, CommandVariant>;
    if (Alt::kOp == op) {
      out.template emplace<I>();
      return true;
    }
    return make_command<I + 1>(op, out);
  }
}

template <class Cmd>
bool has_members() {
  int n = 0;
  const Cmd probe{};
  Cmd::fields(probe, [&n](std::string_view, const auto&) { ++n; });
  return n > 0;
}

std::optional<Command> decode_object_form(std::string_view text, int depth) {
  std::vector<RawMember> raw;
  if (!collect_members(text, raw)) return std::nullopt;

  std::string_view op_span;
  int op_count = 0;
  for (const auto& m : raw) {
    if (m.name == "op") {
      ++op_count;
      op_span = m.value;
    }
  }
  if (op_count != 1) return std::nullopt;
  std::string op;
  if (!read_span(op_span, op, depth)) return std::nullopt;

  Command command;
  if (!make_command(op, command.value)) return std::nullopt;

  const bool ok = std::visit(
      [&](auto& cmd) {
        using Cmd = std::decay_t<decltype(cmd)>;
        if (!has_members<Cmd>()) return true;  // other members are ignored
        std::size_t used = 1;                     // "op"
        bool good = true;
        auto member = [&](std::string_view name, auto& field) {
          if (!good) return;
          const RawMember* found = nullptr;
          for (const auto& m : raw) {
            if (m.name != name) continue;
            if (found != nullptr) {  // duplicate
              good = false;
              return;
            }
            found = &m;
          }
          if (found == nullptr || !read_span(found->value, field, depth)) {
            good = false;
            return;
          }
          ++used;
        };
        Cmd::fields(cmd, member);
        // Every member is accounted for: nothing other than op and the listed ones.
        return good && used == raw.size();
      },
      command.value);
  if (!ok) return std::nullopt;
  return command;
}

std::optional<Command> decode_positional_form(std::string_view text, int depth) {
  Reader r(text);
  if (!r.begin_array() || !r.next_element()) return std::nullopt;
  std::string op;
  if (!r.read_string(op)) return std::nullopt;
  Command command;
  if (!make_command(op, command.value)) return std::nullopt;
  const bool ok = std::visit(
      [&](auto& cmd) {
        bool good = true;
        auto member = [&](std::string_view, auto& field) {
          if (!good) return;
          std::string_view span;
          good = r.next_element() && capture(r, text, span) && read_span(span, field, depth);
        };
        std::decay_t<decltype(cmd)>::fields(cmd, member);
        return good;
      },
      command.value);
  if (!ok || r.next_element() || r.failed() || !r.finish()) return std::nullopt;
  return command;
}

std::optional<Command> decode_command_text(std::string_view text, int depth) {
  Reader r(text);
  switch (r.peek()) {
    case Kind::Object: return decode_object_form(text, depth);
    case Kind::Array: return decode_positional_form(text, depth);
    default: return std::nullopt;
  }
}

// Reads the envelope: the token into `auth` and the raw text of the command into `command`,
// which is skipped over (validated as JSON) but not decoded. With a `token`, the token is
// compared as soon as it has been read and a mismatch ends reading at once, so a line without the
// right token never costs more than one pass over the envelope.
bool read_envelope(std::string_view line, const SecretString* token, SecretString& auth,
                   std::string_view& command) {
  Reader r(line);
  const auto token_matches = [&] {
    return token == nullptr || constant_time_equal(as_bytes(auth), as_bytes(*token));
  };
  switch (r.peek()) {
    case Kind::Object: {
      if (!r.begin_object()) return false;
      bool have_auth = false;
      bool have_command = false;
      std::string_view key;
      while (r.next_key(key)) {
        if (key == "auth" && !have_auth) {
          have_auth = true;
          if (!r.read_string(auth) || !token_matches()) return false;
        } else if (key == "command" && !have_command) {
          have_command = true;
          if (!capture(r, line, command)) return false;
        } else {
          return false;  // a third member or a duplicate
        }
      }
      if (r.failed() || !have_auth || !have_command) return false;
      break;
    }
    case Kind::Array: {
      if (!r.begin_array() || !r.next_element() || !r.read_string(auth) || !token_matches() ||
          !r.next_element() || !capture(r, line, command) || r.next_element() || r.failed()) {
        return false;
      }
      break;
    }
    default:
      return false;
  }
  return r.finish();
}

}  // namespace

std::optional<Command> decode_command(std::string_view text) {
  return decode_command_text(text, 1);
}

std::optional<Request> decode_request(std::string_view line) {
  Request request;
  std::string_view command_span;
  if (!read_envelope(line, nullptr, request.auth, command_span)) return std::nullopt;
  auto command = decode_command_text(command_span, 1);
  if (!command) return std::nullopt;
  request.command = std::move(*command);
  return request;
}

std::optional<Command> accept_request(std::string_view line, const SecretString& token) {
  SecretString auth;
  std::string_view command_span;
  const bool authenticated = read_envelope(line, &token, auth, command_span);
  wipe(auth);
  if (!authenticated) return std::nullopt;
  return decode_command_text(command_span, 1);
}

namespace {

void write_member(json::Writer& w, const std::string& v) { w.string(v); }
void write_member(json::Writer& w, const SecretString& v) { w.string(v); }
void write_member(json::Writer& w, bool v) { w.boolean(v); }
void write_member(json::Writer& w, std::uint64_t v) { w.u64(v); }
void write_member(json::Writer& w, const Bytes& v) { w.bytes(v); }
void write_member(json::Writer& w, const CommandBox& v) { write_command(*v.command, w); }

}  // namespace

void write_command(const Command& command, json::Writer& w) {
  w.begin_object();
  w.key("op");
  w.string(op_name(command));
  std::visit(
      [&](const auto& cmd) {
        std::decay_t<decltype(cmd)>::fields(cmd, [&](std::string_view name, const auto& field) {
          w.key(name);
          write_member(w, field);
        });
      },
      command.value);
  w.end_object();
}

SecretString encode_request(std::string_view auth, const Command& command) {
  SecretString out;
  json::Writer w(out);
  w.begin_object();
  w.key("auth");
  w.string(auth);
  w.key("command");
  write_command(command, w);
  w.end_object();
  return out;
}

namespace {

// Wipes the members a command may carry secrets in: every wiping string it lists.
struct SecretWiper {
  void operator()(std::string_view, SecretString& s) const noexcept { wipe(s); }
  void operator()(std::string_view, CommandBox& box) const noexcept {
    if (box.command) wipe_secrets(*box.command);
  }
  template <class Other>
  void operator()(std::string_view, Other&) const noexcept {}
};

}  // namespace

void wipe_secrets(Command& command) noexcept {
  std::visit([](auto& cmd) { std::decay_t<decltype(cmd)>::fields(cmd, SecretWiper{}); },
             command.value);
}

Command::Command(Command&& other) noexcept : value(std::move(other.value)) {
  wipe_secrets(other);
}

Command& Command::operator=(Command&& other) noexcept {
  if (this != &other) {
    wipe_secrets(*this);
    value = std::move(other.value);
    wipe_secrets(other);
  }
  return *this;
}

Command::~Command() { wipe_secrets(*this); }

Request::Request(Request&& other) noexcept
    : auth(std::move(other.auth)), command(std::move(other.command)) {
  wipe(other.auth);
}

Request::~Request() { wipe(auth); }

std::string_view op_name(const Command& command) noexcept {
  return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::kOp; }, command.value);
}

bool runs_in_conversation(const Command& command) noexcept {
  return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::kInConversation; },
                    command.value);
}

}  // namespace tovir::protocol
