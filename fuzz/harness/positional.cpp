#include "harness/positional.hpp"

#include <type_traits>

#include "common/json_writer.hpp"

namespace tovir::fuzz {

namespace {

void write_positional(const protocol::Command& command, json::Writer& w);

void write_member(json::Writer& w, const std::string& v) { w.string(v); }
void write_member(json::Writer& w, const SecretString& v) { w.string(v); }
void write_member(json::Writer& w, bool v) { w.boolean(v); }
void write_member(json::Writer& w, std::uint64_t v) { w.u64(v); }
void write_member(json::Writer& w, const Bytes& v) { w.bytes(v); }
void write_member(json::Writer& w, const protocol::CommandBox& v) {
  write_positional(*v.command, w);
}

void write_positional(const protocol::Command& command, json::Writer& w) {
  w.begin_array();
  w.string(protocol::op_name(command));
  std::visit(
      [&](const auto& cmd) {
        auto member = [&](std::string_view, const auto& field) { write_member(w, field); };
        cmd.fields(cmd, member);
      },
      command.value);
  w.end_array();
}

}  // namespace

SecretString encode_positional_request(std::string_view auth, const protocol::Command& command) {
  SecretString out;
  json::Writer w(out);
  w.begin_array();
  w.string(auth);
  write_positional(command, w);
  w.end_array();
  return out;
}

}  // namespace tovir::fuzz
