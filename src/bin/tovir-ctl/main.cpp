// tovir-ctl: sends one request to a running worker and prints the reply line.
//
//   tovir-ctl --port 7000 ping
//   tovir-ctl --port 7000 create alice "a long passphrase"
//   tovir-ctl --port 7000 send "hi"
//   tovir-ctl --port 7000 inspect @alice.kp alice        (bytes: hex text or @file)
//   tovir-ctl --port 7000 conversation bob send "hi"
//   tovir-ctl --port 7000 --raw '{"op":"status"}'
//   tovir-ctl --port 7000 --field fingerprint status     (print one member of the value; the
//                                                         option may be repeated)
//   tovir-ctl help [OP]                                  (the commands, their members and forms;
//                                                         also --help [OP] and -h [OP])
//   tovir-ctl --version                                  (one line: the program and its version)
//
// The token comes from TOVIR_CORE_TOKEN. Exit status: 0 for an ok reply, 1 for an error reply,
// 2 for a usage or connection error (with a one-line message on standard error).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "protocol/describe.hpp"
#include "protocol/protocol.hpp"
#include "common/hex.hpp"
#include "common/json_reader.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"

namespace {

using namespace tovir;
using namespace tovir::protocol;

constexpr std::int64_t kTimeoutMs = 120'000;  // key derivation and MLS work can take a while

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "tovir-ctl: %s\n", message.c_str());
  std::exit(2);
}

constexpr const char* kUsage =
    "usage: tovir-ctl --port PORT [--field NAME]... (--raw COMMAND_JSON | OP [ARGS...])";

// --- help: generated from the command table the worker decodes with -----------------------------

void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// How a member's value is written in the object and positional forms, and as an argument.
std::string json_placeholder(MemberKind kind) { return "<" + std::string(kind_name(kind)) + ">"; }
std::string argument_name(const MemberInfo& member) {
  if (member.kind == MemberKind::Command) return "OP [ARGS...]";
  std::string name(member.name);
  for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return name;
}
std::string_view kind_meaning(MemberKind kind) {
  switch (kind) {
    case MemberKind::Text: return "a JSON string; as an argument, the text itself";
    case MemberKind::Flag: return "true or false";
    case MemberKind::Count: return "an integer 0 to 18446744073709551615, no fraction or exponent";
    case MemberKind::Bytes: return "an array of integers 0-255; as an argument, hex or @file";
    case MemberKind::Command: return "a nested command, in object or positional form";
  }
  return "";
}

void print_overview() {
  print(kUsage);
  print("\n       tovir-ctl help [OP]          (or --help [OP], -h [OP])\n       tovir-ctl --version\n\n"
        "Sends one request to the worker on 127.0.0.1:PORT with the token from TOVIR_CORE_TOKEN\n"
        "and prints the reply line: exit 0 for an ok reply, 1 for an error reply, 2 for a usage or\n"
        "connection error. ARGS are the command's members in order. --field NAME prints one\n"
        "member of the reply's value (byte arrays as hex); repeated, one line per member.\n\n"
        "Commands, with their members in order (name:kind):\n");
  for (const CommandInfo& command : describe_commands()) {
    std::string line = "  " + std::string(command.op);
    for (const MemberInfo& m : command.members) {
      line += " " + std::string(m.name) + ":" + std::string(kind_name(m.kind));
    }
    print(line + "\n      " + std::string(command.summary) + "\n");
  }
  print("\n'tovir-ctl help OP' shows a command's forms; docs/protocol.md is the reference.\n");
}

void print_command(const CommandInfo& command) {
  const std::string op(command.op);
  std::string text = op + ": " + std::string(command.summary) + "\n\n";
  std::string object = "{\"op\":\"" + op + "\"";
  std::string positional = "[\"" + op + "\"";
  std::string arguments = "tovir-ctl --port PORT " + op;
  std::vector<MemberKind> kinds;
  text += command.members.empty() ? "members: none (the object form ignores any other members)\n"
                                  : "members, in order:\n";
  for (const MemberInfo& m : command.members) {
    std::string name(m.name);
    name.resize(std::max<std::size_t>(name.size(), 10), ' ');
    text += "  " + name + " " + std::string(kind_name(m.kind)) + "\n";
    object += ",\"" + std::string(m.name) + "\":" + json_placeholder(m.kind);
    positional += "," + json_placeholder(m.kind);
    arguments += " " + argument_name(m);
    if (std::find(kinds.begin(), kinds.end(), m.kind) == kinds.end()) kinds.push_back(m.kind);
  }
  text += "\nobject form:     " + object + "}\npositional form: " + positional +
          "]\ntovir-ctl:       " + arguments + "\n";
  if (!kinds.empty()) text += "\n";
  for (MemberKind kind : kinds) {
    std::string name(kind_name(kind));
    name.resize(8, ' ');
    text += name + " " + std::string(kind_meaning(kind)) + "\n";
  }
  print(text);
}

// `tovir-ctl help [OP]`: exit 0, or 2 for an unknown op.
int help(const std::vector<std::string>& args) {
  if (args.empty()) {
    print_overview();
    return 0;
  }
  if (args.size() > 1) usage_error("usage: tovir-ctl help [OP]");
  for (const CommandInfo& command : describe_commands()) {
    if (command.op == args[0]) {
      print_command(command);
      return 0;
    }
  }
  usage_error("unknown op " + args[0]);
}

// Fills a command's members from positional arguments, in protocol order.
class ArgFiller {
 public:
  ArgFiller(std::vector<std::string>& args, std::size_t& next) : args_(args), next_(next) {}

  void operator()(std::string_view name, std::string& out) { out = take(name); }
  void operator()(std::string_view name, SecretString& out) { out = take(name); }
  void operator()(std::string_view name, bool& out) {
    const std::string v = take(name);
    if (v != "true" && v != "false") usage_error(std::string(name) + " must be true or false");
    out = v == "true";
  }
  void operator()(std::string_view name, std::uint64_t& out) {
    const std::string v = take(name);
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || v[0] == '-' || errno != 0) {
      usage_error(std::string(name) + " must be an unsigned number");
    }
  }
  void operator()(std::string_view name, Bytes& out) {
    const std::string v = take(name);
    if (!v.empty() && v[0] == '@') {
      std::ifstream in(v.substr(1), std::ios::binary);
      if (!in) usage_error("cannot read " + v.substr(1));
      out.assign(std::istreambuf_iterator<char>(in), {});
      return;
    }
    auto bytes = from_hex(v);
    if (!bytes) usage_error(std::string(name) + " must be hex or @file");
    out = std::move(*bytes);
  }
  void operator()(std::string_view, CommandBox& out) {
    out.command = std::make_unique<Command>(parse_command(args_, next_));
  }

  static Command parse_command(std::vector<std::string>& args, std::size_t& next) {
    if (next >= args.size()) usage_error(kUsage);
    const std::string op = args[next++];
    Command command;
    bool known = false;
    known = set_op(op, command);
    if (!known) usage_error("unknown op " + op);
    ArgFiller filler(args, next);
    std::visit([&](auto& cmd) { cmd.fields(cmd, filler); }, command.value);
    return command;
  }

 private:
  template <std::size_t I = 0>
  static bool set_op(std::string_view op, Command& command) {
    if constexpr (I == std::variant_size_v<CommandVariant>) {
      return false;
    } else {
      using Alt = std::variant_alternative_t<I, CommandVariant>;
      if (Alt::kOp == op) {
        command.value.template emplace<I>();
        return true;
      }
      return set_op<I + 1>(op, command);
    }
  }

  std::string take(std::string_view name) {
    if (next_ >= args_.size()) usage_error("missing argument " + std::string(name));
    return args_[next_++];
  }

  std::vector<std::string>& args_;
  std::size_t& next_;
};

// Prints member `field` of the reply's value: strings as text, byte arrays as hex, anything else
// as its JSON text. Returns false when the reply has no such member.
bool print_field(std::string_view reply, std::string_view field) {
  json::Reader r(reply);
  std::string_view key;
  if (!r.begin_object()) return false;
  while (r.next_key(key)) {
    if (key != "value") {
      if (!r.skip_value()) return false;
      continue;
    }
    if (!r.begin_object()) return false;
    while (r.next_key(key)) {
      if (key != field) {
        if (!r.skip_value()) return false;
        continue;
      }
      const json::Kind kind = r.peek();
      if (kind == json::Kind::String) {
        std::string text;
        if (!r.read_string(text)) return false;
        std::printf("%s\n", text.c_str());
        return true;
      }
      const std::size_t value_start = r.offset();
      if (kind == json::Kind::Array) {
        json::Reader probe(reply.substr(value_start));
        Bytes bytes;
        if (probe.read_bytes(bytes)) {
          std::printf("%s\n", to_hex(bytes).c_str());
          return true;
        }
      }
      if (!r.skip_value()) return false;
      const std::string raw(reply.substr(value_start, r.offset() - value_start));
      std::printf("%s\n", raw.c_str());
      return true;
    }
    return false;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--version") {
    std::fputs("tovir-ctl " TOVIR_VERSION "\n", stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  platform::init_sockets();
  std::vector<std::string> args(argv + 1, argv + argc);
  // `--help` and `-h` are the usual ways to ask a program for its help: they mean `help [OP]`.
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    return help(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  std::optional<std::uint16_t> port;
  std::optional<std::string> raw;
  std::vector<std::string> fields;
  std::size_t next = 0;
  while (next < args.size() && args[next].starts_with("--")) {
    const std::string flag = args[next++];
    if (next >= args.size()) usage_error(kUsage);
    const std::string value = args[next++];
    if (flag == "--port") {
      char* end = nullptr;
      const unsigned long p = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || p > 65535) usage_error("invalid port " + value);
      port = static_cast<std::uint16_t>(p);
    } else if (flag == "--raw") {
      raw = value;
    } else if (flag == "--field") {
      fields.push_back(value);
    } else {
      usage_error("unknown option " + flag);
    }
  }
  if (!raw && next < args.size() && args[next] == "help") {
    return help(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(next) + 1,
                                         args.end()));
  }
  if (!port) usage_error(kUsage);

  Command command;
  if (raw) {
    if (next != args.size()) usage_error(kUsage);
    auto decoded = decode_command(*raw);
    if (!decoded) usage_error("--raw is not a valid command");
    command = std::move(*decoded);
  } else {
    command = ArgFiller::parse_command(args, next);
    if (next != args.size()) usage_error("too many arguments");
  }

  auto token = platform::take_env("TOVIR_CORE_TOKEN");
  if (!token) usage_error("TOVIR_CORE_TOKEN is not set");
  SecretString line = encode_request(*token, command);
  wipe(*token);
  line.push_back('\n');

  auto connection = platform::connect_loopback(*port);
  if (!connection) usage_error("cannot connect: " + connection.error().describe());
  const std::int64_t deadline = platform::monotonic_ms() + kTimeoutMs;
  if (!platform::send_all(*connection, as_bytes(line), deadline)) {
    usage_error("cannot send the request");
  }
  wipe(line);

  SecretBytes reply;
  std::uint8_t chunk[8192];
  while (true) {
    std::size_t got = 0;
    const auto status = platform::read_some(*connection, chunk, deadline, got);
    if (status != platform::ReadStatus::Data) break;
    reply.insert(reply.end(), chunk, chunk + got);
  }
  secure_wipe(chunk, sizeof chunk);
  if (reply.empty() || reply.back() != '\n') usage_error("no reply from the worker");
  const std::string_view text = as_text(reply);
  const bool ok = text.starts_with("{\"ok\":true");
  if (!fields.empty() && ok) {
    for (const auto& field : fields) {
      if (!print_field(text, field)) usage_error("the reply has no member " + field);
    }
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  return ok ? 0 : 1;
}
