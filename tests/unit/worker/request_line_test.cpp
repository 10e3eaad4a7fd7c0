// Request lines answered in-process, exactly as the connection loop answers them: what is refused
// with the refusal, what decodes and reaches the vault gate, and which commands may be wrapped in
// `conversation`. The loop's own handling of bytes, time and connections is tested with sockets
// (server_test and the integration tests); the strictness of decoding is tested here.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/secure.hpp"
#include "worker/dispatcher.hpp"

namespace tovir::worker {
namespace {

const std::string kToken(64, 't');
constexpr std::string_view kRefused = R"({"error":"local_authentication_required","ok":false})";
constexpr std::string_view kLocked = R"x({"error":"Operation(\"vault locked\")","ok":false})x";

std::string envelope(const std::string& token, const std::string& command) {
  return "{\"auth\":\"" + token + "\",\"command\":" + command + "}";
}

// No vault is ever unlocked here: the directory only has to exist.
class RequestLine : public ::testing::Test {
 protected:
  std::string answer(const std::string& line) {
    return std::string(answer_line(line + "\n", SecretString(kToken), slot_, dir_));
  }
  std::string command(const std::string& command) { return answer(envelope(kToken, command)); }

  ClientSlot slot_;
  std::string dir_ = std::filesystem::temp_directory_path().string();
};

TEST_F(RequestLine, LinesThatDoNotDecodeOrCarryAnotherTokenAreRefused) {
  const std::string& t = kToken;
  std::string wrong = t;
  wrong[10] ^= 1;
  const std::vector<std::string> lines = {
      envelope(wrong, R"({"op":"ping"})"),
      envelope(t.substr(0, 63), R"({"op":"ping"})"),
      envelope(t + "x", R"({"op":"ping"})"),
      "{\"auth\":\"" + t + "\",\"command\":{\"op\":\"ping\"},\"x\":1}",
      "{\"auth\":\"" + t + "\",\"auth\":\"" + t + "\",\"command\":{\"op\":\"ping\"}}",
      "{\"auth\":\"" + t + "\"}",
      "{\"command\":{\"op\":\"ping\"}}",
      "[\"" + t + "\",[\"ping\"],1]",
      "[\"" + t + "\"]",
      envelope(t, R"({"op":"Ping"})"),
      envelope(t, R"({"op":"PING"})"),
      envelope(t, R"({"op":"nope"})"),
      envelope(t, R"({"op":"ping","op":"ping"})"),
      envelope(t, R"({"nop":"ping"})"),
      envelope(t, R"({"op":"send","text":"hi","x":1})"),
      envelope(t, R"({"op":"send","text":"hi","text":"hi"})"),
      envelope(t, R"({"op":"send"})"),
      envelope(t, R"({"op":"send","text":5})"),
      envelope(t, R"({"op":"receive","frame":"AAEC"})"),
      envelope(t, R"({"op":"receive","frame":"000102"})"),
      envelope(t, R"({"op":"receive","frame":[1,256]})"),
      envelope(t, R"({"op":"receive","frame":[-1]})"),
      envelope(t, R"({"op":"receive","frame":[1.0]})"),
      envelope(t, R"({"op":"observe_peer_epoch","epoch":1.0})"),
      envelope(t, R"({"op":"observe_peer_epoch","epoch":-1})"),
      envelope(t, R"({"op":"observe_peer_epoch","epoch":"1"})"),
      envelope(t, R"({"op":"observe_peer_epoch","epoch":1e0})"),
      envelope(t, R"({"op":"observe_peer_epoch","epoch":18446744073709551616})"),
      envelope(t, R"({"op":"select_conversation","peer":"bob","create":1})"),
      envelope(t, R"({"op":"select_conversation","peer":"bob","create":"true"})"),
      envelope(t, R"(["send"])"),
      envelope(t, R"(["ping",1])"),
      envelope(t, R"(["send","hi","again"])"),
      envelope(t, R"({"op":"conversation","peer":"bob","command":{"op":"Send","text":"x"}})"),
      envelope(t, R"({"op":"ping"} x)"),
      envelope(t, "{\"op\":\"send\",\"text\":\"\xff\"}"),
      envelope(t, R"({"op":"send","text":"\ud800"})"),
      "not json",
      "",
      "null",
  };
  for (const auto& line : lines) EXPECT_EQ(answer(line), kRefused) << line;
  // A refusal changes nothing: the next line is served.
  EXPECT_EQ(command(R"({"op":"ping"})"), R"({"ok":true,"value":{"ready":true}})");
}

TEST_F(RequestLine, EveryAcceptedFormReachesTheVaultGate) {
  // Member order and the op's position do not matter; positional forms, escapes in keys, the
  // largest epoch and white space around the line are accepted.
  const std::string& t = kToken;
  const std::vector<std::string> lines = {
      envelope(t, R"({"text":"hi","op":"send"})"),
      "{\"command\":{\"op\":\"send\",\"text\":\"hi\"},\"auth\":\"" + t + "\"}",
      envelope(t, R"({"create":true,"peer":"bob","op":"select_conversation"})"),
      envelope(t, R"(["select_conversation","bob",false])"),
      envelope(t, R"({"op":"observe_peer_epoch","epoch":0})"),
      envelope(t, R"({"op":"observe_peer_epoch","epoch":18446744073709551615})"),
      envelope(t, R"({"op":"receive","frame":[]})"),
      envelope(t, R"({"op":"receive","frame":[0,17,255]})"),
      envelope(t, R"({"\u006fp":"send","text":"\u00e9"})"),
      envelope(t, R"(["conversation","bob",["send","hi"]])"),
      envelope(t, R"({"op":"conversation","peer":"bob","command":["send","hi"]})"),
      "[\"" + t + "\",[\"status\"]]",
      " \t" + envelope(t, R"({"op":"status"})") + " \r",
  };
  for (const auto& line : lines) EXPECT_EQ(answer(line), kLocked) << line;
}

TEST_F(RequestLine, OnlyCommandsOnTheCurrentConversationMayBeWrapped) {
  // Decided before the vault gate: InvalidMessage even while the vault is locked.
  for (const char* nested : {R"({"op":"search","query":"x"})", R"({"op":"lock"})",
                             R"({"op":"shutdown"})", R"({"op":"open","passphrase":"x"})",
                             R"({"op":"ping"})", R"({"op":"recovery_seed"})",
                             R"({"op":"conversation","peer":"a","command":{"op":"status"}})"}) {
    EXPECT_EQ(command(std::string(R"({"op":"conversation","peer":"bob","command":)") + nested + "}"),
              R"({"error":"InvalidMessage","ok":false})")
        << nested;
  }
  EXPECT_EQ(command(R"({"op":"conversation","peer":"bob","command":{"op":"send","text":"hi"}})"),
            kLocked);
}

}  // namespace
}  // namespace tovir::worker
