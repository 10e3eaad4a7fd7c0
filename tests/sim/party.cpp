#include "sim/party.hpp"

#include <map>
#include <utility>
#include <vector>

#include "protocol/protocol.hpp"

namespace tovir::sim {

Party::Party(std::string handle, std::filesystem::path dir, std::string passphrase,
             std::ofstream* log)
    : handle_(std::move(handle)), dir_(std::move(dir)), passphrase_(std::move(passphrase)),
      log_(log) {}

namespace {

// The positional form of a command: its op, then its members in the protocol's order.
Json positional(const Json& command) {
  static const std::map<std::string, std::vector<std::string>> kOrder = {
      {"select_conversation", {"peer", "create"}}, {"conversation", {"peer", "command"}},
      {"search", {"query"}}, {"create", {"handle", "passphrase"}}, {"open", {"passphrase"}},
      {"store_recovery_seed", {"seed", "epoch"}}, {"observe_peer_epoch", {"epoch"}},
      {"bind_peer_epoch", {"epoch"}}, {"prepare_readd", {"epoch"}}, {"inspect", {"frame", "peer"}},
      {"invite", {"frame", "peer", "expected"}}, {"join", {"frame", "peer", "expected"}},
      {"send", {"text"}}, {"receive", {"frame"}}, {"receipt_handed", {"id"}}};
  const std::string op = command.at("op");
  Json out = Json::array({op});
  if (auto it = kOrder.find(op); it != kOrder.end()) {
    for (const std::string& member : it->second) {
      out.push_back(member == "command" ? positional(command.at(member)) : command.at(member));
    }
  }
  return out;
}

}  // namespace

Reply Party::call(const Json& command, bool positional_form) {
  const Json request = positional_form
                           ? Json::array({std::string(kToken), positional(command)})
                           : Json{{"auth", std::string(kToken)}, {"command", command}};
  const std::string line = request.dump();
  const SecretString token{std::string_view(kToken)};
  Reply reply;
  reply.line = std::string(worker::answer_line(line, token, slot_, dir_.string()));
  // An authenticated request restarts the idle period; the refusal does not.
  if (reply.line != std::string(protocol::encode_failure(protocol::kRefusal))) {
    last_activity = platform::monotonic_ms();
  }
  if (log_ != nullptr) *log_ << Json{{"request", line}, {"reply", reply.line}}.dump() << '\n';
  const Json parsed = Json::parse(reply.line);
  reply.ok = parsed.value("ok", false);
  if (reply.ok) {
    reply.value = parsed.at("value");
  } else {
    reply.error = parsed.value("error", std::string());
  }
  return reply;
}

}  // namespace tovir::sim
