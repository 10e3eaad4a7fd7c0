/*
 * Pins the JSON wire form of the two payload variants and the frame id. Writer cases compare whole
 * strings, so key order, spacing and escaping are all fixed; reader cases are looser on order and
 * white space but strict on content. The frame id cases compare against known SHA-256 digests.
 */
#include <gtest/gtest.h>

#include "transport/frame.hpp"
#include "transport/payload.hpp"

namespace tovir::transport {
namespace {

std::string written(const Application& payload) {
  SecretString out;
  write_payload(payload, out);
  return std::string(out);
}

TEST(Payload, ExactBytesOfBothVariants) {
  EXPECT_EQ(written(TextPayload{"hi"}), R"({"kind":"text","text":"hi"})");
  // 25 bytes of wrapping plus the 2 of "hi"; a receipt has 33 around its 64-character reference,
  // hence 97 below.
  EXPECT_EQ(written(TextPayload{"hi"}).size(), 27u);
  const std::string ref(64, 'a');
  EXPECT_EQ(written(ReceiptPayload{ref}), R"({"kind":"receipt","reference":")" + ref + "\"}");
  EXPECT_EQ(written(ReceiptPayload{ref}).size(), 97u);
  // Minimal escaping: control characters as short escapes or \u00xx, non-ASCII verbatim.
  EXPECT_EQ(written(TextPayload{SecretString("\"\\\b\f\n\r\t\x01\x7f\xc3\xa9/")}),
            "{\"kind\":\"text\",\"text\":\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\x7f\xc3\xa9/\"}");
  // A 4000-byte text of control characters grows six-fold.
  EXPECT_EQ(written(TextPayload{SecretString(4000, '\x01')}).size(), 24000u + 25u);
}

TEST(Payload, ReadAcceptsEitherOrderAndSurroundingWhiteSpace) {
  for (const char* text : {R"({"kind":"text","text":"hi"})", R"({"text":"hi","kind":"text"})",
                           " \r\n{ \"kind\" : \"text\" , \"text\" : \"h\\u0069\" }\n\t"}) {
    auto p = read_payload(text);
    ASSERT_TRUE(p) << text;
    ASSERT_TRUE(std::holds_alternative<TextPayload>(*p)) << text;
    EXPECT_EQ(std::get<TextPayload>(*p).text, "hi") << text;
  }
  // A one-character reference is read without complaint: the reader does not enforce the
  // 64-character length of a frame id.
  auto r = read_payload(R"({"reference":"x","kind":"receipt"})");
  ASSERT_TRUE(r && std::holds_alternative<ReceiptPayload>(*r));
  EXPECT_EQ(std::get<ReceiptPayload>(*r).reference, "x");
}

// Each text breaks one rule, among them exact case of the kind, no extra or repeated key, string
// values, nothing after the object and valid UTF-8.
TEST(Payload, ReadRefusesEverythingElse) {
  for (const char* text : {
           R"({"kind":"Text","text":"hi"})",
           R"({"kind":"text","text":"hi","extra":1})",
           R"({"kind":"text","reference":"x"})",
           R"({"kind":"text","text":5})",
           R"({"kind":"text"})",
           R"({"text":"hi"})",
           R"({"kind":"text","text":"hi"}x)",
           R"({"kind":"text","text":"hi","text":"hi"})",
           R"({"kind":"text","kind":"text","text":"hi"})",
           R"({"kind":"receipt","reference":"x","text":"y"})",
           R"({"kind":"receipt","reference":7})",
           R"({"kind":"unknown","text":"hi"})",
           R"({"kind":1,"text":"hi"})",
           R"(["text","hi"])",
           "{\"kind\":\"text\",\"text\":\"\xff\"}",
           "",
       }) {
    EXPECT_FALSE(read_payload(text)) << text;
  }
}

TEST(FrameId, LowerHexSha256OfTheBytes) {
  EXPECT_EQ(frame_id(Bytes{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(frame_id(as_bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Bytes frame(100, 7);
  const std::string before = frame_id(frame);
  // One bit flips, 0x07 to 0x17, at unchanged length, so only the content can alter the id.
  frame[50] ^= 0x10;
  EXPECT_NE(frame_id(frame), before);
}

}  // namespace
}  // namespace tovir::transport
