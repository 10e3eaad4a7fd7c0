#include "integration/worker_harness.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>

namespace tovir::testing {

namespace {

// With TOVIR_REPLY_LOG set, appends the request line and its reply to that file as one JSON
// object per line; ctest checks them against docs/schema after the integration tests. One
// write() per record on a file opened for appending keeps records of parallel tests whole.
void log_exchange(const std::string& line, const std::string& reply) {
  const char* path = std::getenv("TOVIR_REPLY_LOG");
  if (path == nullptr || *path == '\0' || reply.empty()) return;
  const nlohmann::json record = {{"request", line}, {"reply", reply}};
  const std::string text =
      record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ADD_FAILURE() << "cannot append to the reply log " << path;
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::string Worker::request_line(const std::string& line) {
  std::string reply = exchange(port(), line + "\n");
  if (!reply.empty() && reply.back() == '\n') reply.pop_back();
  log_exchange(line, reply);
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

std::string sha256_hex(std::string_view bytes) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string frame_id(const nlohmann::json& frame) {
  const std::vector<std::uint8_t> bytes = json_bytes(frame);
  return sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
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
