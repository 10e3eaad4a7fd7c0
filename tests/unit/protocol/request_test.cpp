// Request lines as the worker takes them: the token is found and compared before the command is
// decoded, and the outcome is exactly that of decoding the whole line and then comparing its
// token; commands nest one `conversation` inside another at most.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_writer.hpp"
#include "common/secure.hpp"
#include "protocol/protocol.hpp"

namespace tovir::protocol {
namespace {

// Three builders splice a token and raw command JSON into one request line, and the tests feed
// such lines to accept_request. The first test crosses 18 commands, 3 envelopes and 5 tokens, 270
// lines in all, and takes decode_request plus a token comparison as the expected answer. The other
// two state their expectations by hand: envelopes of the wrong shape, and how deep conversations
// may nest. The tests share only constants, so they can run in any order.
const std::string kToken(64, 'k');

// Neither argument is escaped: a quote or backslash in auth would change the line's structure,
// while command may be broken JSON on purpose.
std::string object_line(const std::string& auth, const std::string& command) {
  return "{\"auth\":\"" + auth + "\",\"command\":" + command + "}";
}
// With the token last, the whole command has to be passed over before the token is reached.
std::string command_first_line(const std::string& auth, const std::string& command) {
  return "{\"command\":" + command + ",\"auth\":\"" + auth + "\"}";
}
std::string positional_line(const std::string& auth, const std::string& command) {
  return "[\"" + auth + "\"," + command + "]";
}

// Commands are compared through their written form, so two count as equal when write_command gives
// the same text for both.
SecretString encoded(const Command& command) {
  SecretString out;
  json::Writer w(out);
  write_command(command, w);
  return out;
}

// Commands at the edges of decoding, each wrapped in every envelope with every token.
const char* const kCommands[] = {
    R"({"op":"ping"})",
    R"({"op":"ping","x":[1,{"y":null}],"x":2})",
    R"(["ping"])",
    R"(["ping",1])",
    R"({"op":"send","text":"hi"})",
    R"({"text":"h\u00e9","op":"send"})",
    R"({"op":"send","text":"hi","x":1})",
    R"({"op":"send","text":"\ud800"})",
    R"({"op":"Send","text":"hi"})",
    R"({"op":"observe_peer_epoch","epoch":18446744073709551615})",
    R"({"op":"observe_peer_epoch","epoch":1.0})",
    R"({"op":"receive","frame":[0,255]})",
    R"({"op":"receive","frame":[256]})",
    R"({"op":"conversation","peer":"bob","command":["send","hi"]})",
    R"(["conversation","bob",{"op":"conversation","peer":"a","command":{"op":"status"}}])",
    R"({"op":"conversation","peer":"bob","command":{"op":"conversation","peer":"a","command":{"op":"conversation","peer":"c","command":{"op":"status"}}}})",
    R"({"op":"ping"} x)",
    R"(nul)",
};

TEST(AcceptRequest, AcceptsExactlyWhatDecodesAndCarriesTheToken) {
  std::string wrong = kToken;
  // Still 64 characters with one changed at index 40, so a comparison of lengths or of a short
  // prefix would not tell it apart.
  wrong[40] = 'j';
  // Lengths 64, 64, 63, 65 and 0: only the first matches, and the third and fourth catch a
  // comparison that stops at the shorter string.
  const std::string tokens[] = {kToken, wrong, kToken.substr(0, 63), kToken + "k", ""};
  using Envelope = std::string (*)(const std::string&, const std::string&);
  const Envelope envelopes[] = {object_line, command_first_line, positional_line};
  const SecretString token(kToken);
  for (const char* command : kCommands) {
    for (const Envelope envelope : envelopes) {
      for (const std::string& auth : tokens) {
        const std::string line = envelope(auth, command) + "\n";
        const auto decoded = decode_request(line);
        // A command that does not decode makes this false for all five tokens, the right one
        // included.
        const bool expected = decoded.has_value() && decoded->auth == token;
        const auto accepted = accept_request(line, token);
        // Stopping here on a mismatch also guards the dereference below: once this passes, an
        // accepted line implies that decoded holds a value.
        ASSERT_EQ(accepted.has_value(), expected) << line;
        if (accepted) {
          EXPECT_EQ(encoded(*accepted), encoded(decoded->command)) << line;
        }
      }
    }
  }
}

TEST(AcceptRequest, EnvelopesWithAnotherShapeAreRefusedWhateverTheirToken) {
  const std::vector<std::string> lines = {
      "{\"auth\":\"" + kToken + "\",\"command\":{\"op\":\"ping\"},\"x\":1}",
      "{\"auth\":\"" + kToken + "\",\"auth\":\"" + kToken + "\",\"command\":{\"op\":\"ping\"}}",
      "{\"auth\":\"" + kToken + "\"}",
      "{\"command\":{\"op\":\"ping\"}}",
      "[\"" + kToken + "\",[\"ping\"],1]",
      "[\"" + kToken + "\"]",
      "{\"auth\":\"" + kToken + "\",\"command\":{\"op\":\"ping\"}",
      "[\"" + kToken + "\",[\"ping\"]",
      "{\"auth\":\"" + kToken + "\",\"command\":{\"op\":\"ping\"}} {}",
      "",
      "null",
  };
  for (const std::string& line : lines) {
    EXPECT_FALSE(accept_request(line, SecretString(kToken))) << line;
    // No token is passed here, so this refusal can come only from the line's shape.
    EXPECT_FALSE(decode_request(line)) << line;
  }
}

TEST(AcceptRequest, AConversationMayWrapAConversationButNothingDeeper) {
  const std::string status = R"({"op":"status"})";
  // Each call adds one level: wrap(wrap(status)) is a conversation holding a conversation holding
  // status.
  const auto wrap = [](const std::string& inner) {
    return R"({"op":"conversation","peer":"p","command":)" + inner + "}";
  };
  const auto wrap_positional = [](const std::string& inner) {
    return R"(["conversation","p",)" + inner + "]";
  };
  const SecretString token(kToken);
  const struct {
    std::string command;
    bool decodes;
  } cases[] = {
      {wrap(status), true},
      {wrap(wrap(status)), true},
      {wrap(wrap(wrap(status))), false},
      {wrap_positional(wrap_positional(status)), true},
      {wrap_positional(wrap_positional(wrap_positional(status))), false},
      {wrap(wrap_positional(wrap(status))), false},
      // A member that is not decoded (ping ignores it) may nest as JSON allows.
      {R"({"op":"ping","x":)" + wrap(wrap(wrap(status))) + "}", true},
  };
  for (const auto& c : cases) {
    // The bare command and the same command inside an envelope must agree, which shows that the
    // envelope does not use up a nesting level.
    EXPECT_EQ(decode_command(c.command).has_value(), c.decodes) << c.command;
    EXPECT_EQ(accept_request(object_line(kToken, c.command), token).has_value(), c.decodes)
        << c.command;
  }
  // The two levels that decode are a conversation holding a conversation.
  const auto two = accept_request(object_line(kToken, wrap(wrap(status))), token);
  ASSERT_TRUE(two);
  const auto& outer = std::get<ConversationCommand>(two->value);
  EXPECT_TRUE(std::holds_alternative<ConversationCommand>(outer.command.command->value));
}

}  // namespace
}  // namespace tovir::protocol
