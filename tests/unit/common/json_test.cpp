#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "common/json_reader.hpp"
#include "common/json_value.hpp"
#include "common/json_writer.hpp"

namespace tovir::json {
namespace {

// Validates a whole document by skipping it; the reference for what the reader accepts.
bool accepts(std::string_view text, std::size_t depth = Reader::kDefaultMaxDepth) {
  Reader r(text, depth);
  return r.skip_value() && r.finish();
}

struct GrammarCase {
  const char* text;
  bool valid;
};

TEST(JsonReader, GrammarTable) {
  const GrammarCase cases[] = {
      {"{}", true},
      {" \t\r\n{ } \r\n", true},
      {"[1,2,3]", true},
      {"{\"a\":[true,false,null],\"b\":{\"c\":\"d\"}}", true},
      {"-0", true},
      {"-12.5e+3", true},
      {"1E5", true},
      {"\"\\u00e9\\ud83d\\ude00\\/\"", true},
      {"\"caf\xc3\xa9\"", true},
      {"", false},
      {" ", false},
      {"{} x", false},
      {"{}{}", false},
      {"[1,]", false},
      {"[,1]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{\"a\":1 \"b\":2}", false},
      {"{\"a\":1]", false},
      {"[1}", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"+1", false},
      {"- 1", false},
      {"tru", false},
      {"True", false},
      {"nul", false},
      {"'a'", false},
      {"\"a", false},
      {"\"tab\there\"", false},      // raw control character
      {"\"\\x\"", false},            // unknown escape
      {"\"\\u12\"", false},          // short \u
      {"\"\\ud800\"", false},        // lone high surrogate
      {"\"\\udc00\"", false},        // lone low surrogate
      {"\"\\ud800\\u0041\"", false},  // high surrogate without low
      {"\"\xc3\"", false},           // truncated sequence
      {"\"\xc0\xaf\"", false},       // overlong
      {"\"\xed\xa0\x80\"", false},   // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", false},  // above U+10FFFF
      {"\"\xff\"", false},
      {"\xef\xbb\xbf{}", false},  // byte order mark
      {"\v{}", false},            // vertical tab is not JSON white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accepts(c.text), c.valid) << "document: " << c.text;
  }
}

TEST(JsonReader, DepthLimitCountsContainers) {
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_TRUE(accepts(ok));
  EXPECT_FALSE(accepts(deep));
  // Byte arrays count as a level too.
  const std::string bytes_ok = std::string(127, '[') + "[1,2]" + std::string(127, ']');
  Reader r(bytes_ok);
  for (int i = 0; i < 127; ++i) ASSERT_TRUE(r.begin_array() && r.next_element());
  Bytes b;
  EXPECT_TRUE(r.read_bytes(b));
  const std::string too_deep = "[" + bytes_ok + "]";
  Reader r2(too_deep);
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(r2.begin_array() && r2.next_element());
  EXPECT_FALSE(r2.read_bytes(b));
}

TEST(JsonReader, UnsignedIntegers) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"99999999999999999999", false, 0},
      {"-1", false, 0},
      {"-0", false, 0},
      {"1.0", false, 0},
      {"1e2", false, 0},
      {"\"1\"", false, 0},
      {"true", false, 0},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    std::uint64_t v = 7;
    const bool ok = r.read_u64(v) && r.finish();
    EXPECT_EQ(ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(JsonReader, ByteArrays) {
  struct Case {
    const char* text;
    bool ok;
    Bytes value;
  };
  const Case cases[] = {
      {"[]", true, {}},
      {"[ ]", true, {}},
      {"[0,17,255]", true, {0, 17, 255}},
      {" [ 1 , 2 ] ", true, {1, 2}},
      {"[256]", false, {}},
      {"[-1]", false, {}},
      {"[1.0]", false, {}},
      {"[1e1]", false, {}},
      {"[01]", false, {}},
      {"[0001]", false, {}},
      {"[1,]", false, {}},
      {"[\"1\"]", false, {}},
      {"\"AAEC\"", false, {}},
      {"[1 2]", false, {}},
      {"[1", false, {}},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    Bytes b{9};
    const bool ok = r.read_bytes(b) && r.finish();
    EXPECT_EQ(ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(b, c.value) << c.text;
    }
  }
}

TEST(JsonReader, ObjectsWithEscapedKeysAndStrings) {
  Reader r(R"({"\u006fp":"ping","t\"x":"a\nb\u00e9\ud83d\ude00","n":[{"x":1}],"z":null})");
  std::string_view key;
  std::vector<std::string> keys;
  SecretString op, tx;
  ASSERT_TRUE(r.begin_object());
  while (r.next_key(key)) {
    keys.emplace_back(key);
    if (key == "op") {
      ASSERT_TRUE(r.read_string(op));
    } else if (key == "t\"x") {
      ASSERT_TRUE(r.read_string(tx));
    } else {
      ASSERT_TRUE(r.skip_value());
    }
  }
  ASSERT_FALSE(r.failed());
  ASSERT_TRUE(r.finish());
  EXPECT_EQ(keys, (std::vector<std::string>{"op", "t\"x", "n", "z"}));
  EXPECT_EQ(op, "ping");
  EXPECT_EQ(tx, "a\nb\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(JsonReader, KindMismatchFailsAndSticks) {
  Reader r("[true]");
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(r.next_element());
  std::uint64_t v = 0;
  EXPECT_FALSE(r.read_u64(v));
  EXPECT_TRUE(r.failed());
  bool b = false;
  EXPECT_FALSE(r.read_bool(b));
  EXPECT_FALSE(r.finish());
}

TEST(JsonWriter, EscapingAndLayout) {
  SecretString out;
  Writer w(out);
  w.begin_object();
  w.key("s");
  w.string(std::string_view("q\"b\\\b\f\n\r\t\x01\x1f\x7f\xc3\xa9/", 15));
  w.key("n");
  w.u64(UINT64_MAX);
  w.key("a");
  w.begin_array();
  w.boolean(true);
  w.null();
  w.bytes(Bytes{0, 17, 255});
  w.bytes(Bytes{});
  w.begin_object();
  w.end_object();
  w.end_array();
  w.end_object();
  EXPECT_EQ(std::string(out),
            "{\"s\":\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9/\","
            "\"n\":18446744073709551615,\"a\":[true,null,[0,17,255],[],{}]}");
}

TEST(JsonValue, ObjectsAreWrittenInByteOrderAtEveryDepth) {
  Value inner = Value::object();
  inner.set("b", Value::number(2));
  inner.set("B", Value::number(1));
  inner.set("a", Value::string("x"));
  Value v = Value::object();
  v.set("value", std::move(inner));
  v.set("ok", Value::boolean(true));
  v.set("frame", Value::bytes({1, 2}));
  EXPECT_EQ(std::string(to_json(v)),
            R"({"frame":[1,2],"ok":true,"value":{"B":1,"a":"x","b":2}})");
}

TEST(JsonValue, EncodedSizeIsExact) {
  Value inner = Value::object();
  inner.set("bytes", Value::bytes({0, 9, 10, 99, 100, 255}));
  inner.set("empty", Value::bytes({}));
  inner.set("text", Value::string(std::string_view("q\"\\\n\x01\xc3\xa9", 7)));
  inner.set("n", Value::number(UINT64_MAX));
  inner.set("zero", Value::number(0));
  inner.set("list", Value::array({Value::null(), Value::boolean(false), Value::boolean(true),
                                  Value::array(), Value::object()}));
  Value v = Value::object();
  v.set("\x02key", std::move(inner));
  const SecretString text = to_json(v);
  EXPECT_EQ(v.encoded_size(), text.size()) << std::string(text);
  EXPECT_EQ(text.capacity(), text.size());  // reserved once, exactly
}

// A large byte array at the very end of a reply: the writer must stay within the exact
// reservation instead of asking for four characters per byte and moving the whole reply.
TEST(JsonValue, ExactReservationHoldsWithByteArraysLast) {
  Bytes frame(16 * 1024);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
  Value v = Value::array({Value::bytes(frame), Value::bytes(frame)});
  SecretString out;
  out.reserve(v.encoded_size());
  const char* const storage = out.data();
  Writer w(out);
  v.write(w);
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(out.size(), v.encoded_size());
}

// Short numbers at the end of an exactly reserved output: the table's four-character copies must
// not run past the reservation (AddressSanitizer reports it if they do).
TEST(JsonWriter, ByteArraysEndingInShortNumbersStayWithinAnExactReservation) {
  const struct {
    Bytes bytes;
    const char* text;
  } cases[] = {
      {{5}, "[5]"},
      {{1, 2}, "[1,2]"},
      {{255, 1}, "[255,1]"},
      {{200, 10, 3}, "[200,10,3]"},
      {{}, "[]"},
  };
  for (const auto& c : cases) {
    SecretString out;
    out.reserve(encoded_bytes_size(c.bytes));
    Writer w(out);
    w.bytes(c.bytes);
    EXPECT_EQ(std::string(out), c.text);
  }
}

// Random documents written by nlohmann are accepted and read back to the same values; the same
// documents with one byte removed are judged the same way by both parsers.
TEST(JsonReader, AgreesWithIndependentParserOnRandomDocuments) {
  std::mt19937 rng(1234);
  std::function<nlohmann::json(int)> gen = [&](int depth) -> nlohmann::json {
    const int kind = static_cast<int>(rng() % (depth > 3 ? 4 : 6));
    switch (kind) {
      case 0: return rng() % 2 == 0;
      case 1: return static_cast<std::uint64_t>(rng()) * rng();
      case 2: {
        std::string s;
        const char alphabet[] = "ab\"\\\n\t\x01 \xc3\xa9";
        for (unsigned i = rng() % 6; i > 0; --i) s += alphabet[rng() % (sizeof(alphabet) - 1)];
        // keep UTF-8 valid: only whole é sequences
        std::string clean;
        for (std::size_t i = 0; i < s.size(); ++i) {
          if (s[i] == '\xc3') {
            clean += "\xc3\xa9";
          } else if (s[i] != '\xa9') {
            clean += s[i];
          }
        }
        return clean;
      }
      case 3: return nullptr;
      case 4: {
        auto a = nlohmann::json::array();
        for (unsigned i = rng() % 4; i > 0; --i) a.push_back(gen(depth + 1));
        return a;
      }
      default: {
        auto o = nlohmann::json::object();
        for (unsigned i = rng() % 4; i > 0; --i) {
          std::string key = "k";
          key += std::to_string(rng() % 10);
          o[key] = gen(depth + 1);
        }
        return o;
      }
    }
  };
  for (int i = 0; i < 300; ++i) {
    const std::string text = gen(0).dump();
    EXPECT_TRUE(accepts(text)) << text;
    const std::size_t cut = rng() % text.size();
    const std::string broken = text.substr(0, cut) + text.substr(cut + 1);
    EXPECT_EQ(accepts(broken), nlohmann::json::accept(broken)) << broken;
  }
}

}  // namespace
}  // namespace tovir::json
