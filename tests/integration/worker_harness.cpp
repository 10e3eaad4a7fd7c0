#include "integration/worker_harness.hpp"

#include <gtest/gtest.h>

namespace tovir::testing {

std::string Worker::request_line(const std::string& line) {
  std::string reply = exchange(port(), line + "\n");
  if (!reply.empty() && reply.back() == '\n') reply.pop_back();
  return reply;
}

nlohmann::json Worker::request(const nlohmann::json& command) {
  const nlohmann::json envelope = {{"auth", token()}, {"command", command}};
  const std::string reply = request_line(envelope.dump());
  if (reply.empty()) {
    ADD_FAILURE() << "no reply to " << command.dump().substr(0, 200);
    return nullptr;
  }
  return nlohmann::json::parse(reply);
}

nlohmann::json Worker::call(const nlohmann::json& command) {
  nlohmann::json reply = request(command);
  if (!reply.is_object() || reply.value("ok", false) != true) {
    ADD_FAILURE() << "command " << command.dump().substr(0, 200) << " failed: " << reply.dump();
    return nullptr;
  }
  return reply["value"];
}

std::string Worker::call_error(const nlohmann::json& command) {
  nlohmann::json reply = request(command);
  if (!reply.is_object() || reply.value("ok", true) != false) {
    ADD_FAILURE() << "command " << command.dump().substr(0, 200)
                  << " unexpectedly succeeded: " << reply.dump().substr(0, 300);
    return "";
  }
  return reply["error"].get<std::string>();
}

nlohmann::json bytes_json(const std::vector<std::uint8_t>& bytes) {
  nlohmann::json a = nlohmann::json::array();
  for (auto b : bytes) a.push_back(b);
  return a;
}

std::vector<std::uint8_t> json_bytes(const nlohmann::json& value) {
  std::vector<std::uint8_t> out;
  for (const auto& v : value) out.push_back(v.get<std::uint8_t>());
  return out;
}

}  // namespace tovir::testing
