#include "mls/codec.hpp"

#include <gtest/gtest.h>

#include <string>

#include "unit/mls/vectors.hpp"

namespace tovir::mls {
namespace {

using testing::hex;
using testing::hex_of;

Bytes from(std::string_view text) { return from_hex(text).value(); }

// --- Published vectors: the length prefix of variable-size vectors -------------------------------

TEST(CodecVectors, Deserialization) {
  const std::string file = "mls/deserialization.json";
  const auto doc = testing::load_vectors(file);
  ASSERT_FALSE(doc.empty());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    SCOPED_TRACE(file + " entry " + std::to_string(i));
    const auto& entry = doc[i];
    const Bytes header = hex(entry["vlbytes_header"]);
    const std::uint64_t length = entry["length"].get<std::uint64_t>();

    tls::Reader r(header);
    std::uint64_t decoded = 0;
    ASSERT_TRUE(r.varint(decoded));
    EXPECT_EQ(decoded, length);
    EXPECT_TRUE(r.finish());

    Bytes encoded;
    tls::Writer w(encoded);
    w.varint(length);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(hex_of(encoded), hex_of(header));
  }
}

// --- Strictness ----------------------------------------------------------------------------------

TEST(Codec, RejectsMalformedOpaqueVectors) {
  struct Case {
    const char* name;
    const char* input;
    Error error;
  };
  const Case cases[] = {
      {"1 in the 2-byte form", "400161", Error::NonMinimalLength},
      {"63 in the 2-byte form", "403f", Error::NonMinimalLength},
      {"16383 in the 4-byte form", "80003fff", Error::NonMinimalLength},
      {"8-byte form", "c00000000000000100", Error::InvalidLength},
      {"8-byte form of zero", "c000000000000000", Error::InvalidLength},
      {"missing second prefix byte", "40", Error::Truncated},
      {"content shorter than its length", "05010203", Error::Truncated},
      {"empty input", "", Error::Truncated},
      {"a byte after the vector", "01aabb", Error::TrailingData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = tls::decode<Bytes>(from(c.input));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(error_name(result.error()), std::string(error_name(c.error)));
  }
}

TEST(Codec, AcceptsEachPrefixFormAtItsBounds) {
  for (std::size_t length : {0u, 63u, 64u, 16383u, 16384u}) {
    SCOPED_TRACE(length);
    const Bytes value(length, 0x5a);
    const auto encoded = tls::encode(value);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(encoded->size(), tls::varint_size(length) + length);
    const auto decoded = tls::decode<Bytes>(*encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, value);
  }
}

TEST(Codec, RefusesToEncodeLengthsBeyondThirtyBits) {
  EXPECT_EQ(tls::encode_varint(tls::kMaxVarint).size, 4u);
  EXPECT_EQ(tls::encode_varint(tls::kMaxVarint + 1).size, 0u);
  Bytes out;
  tls::Writer w(out);
  w.varint(tls::kMaxVarint + 1);
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.error(), Error::TooLarge);
  tls::SizeCounter counter;
  counter.varint(tls::kMaxVarint + 1);
  EXPECT_FALSE(counter.ok());
}

// --- Structs, optionals and unions ---------------------------------------------------------------

enum class Shape : std::uint8_t { Circle = 1, Square = 2, None = 3 };

struct Circle {
  static constexpr Shape kTag = Shape::Circle;
  std::uint16_t radius = 0;
  static void fields(auto& self, auto& v) { v(self.radius); }
  friend bool operator==(const Circle&, const Circle&) = default;
};
struct Square {
  static constexpr Shape kTag = Shape::Square;
  Bytes label;
  static void fields(auto& self, auto& v) { v(self.label); }
  friend bool operator==(const Square&, const Square&) = default;
};
struct NoShape {
  static constexpr Shape kTag = Shape::None;
  static void fields(auto&, auto&) {}
  friend bool operator==(const NoShape&, const NoShape&) = default;
};
using AnyShape = std::variant<Circle, Square, NoShape>;

struct Sample {
  std::uint8_t small = 0;
  std::uint32_t medium = 0;
  std::uint64_t large = 0;
  Bytes data;
  std::optional<Bytes> maybe;
  std::vector<Circle> circles;
  AnyShape inline_union;         // tag written just before the alternative
  Shape shape_tag = Shape::None;  // tag of `selected`, stored apart from it
  std::array<std::uint8_t, 4> guard{};
  AnyShape selected;

  static void fields(auto& self, auto& v) {
    v(self.small, self.medium, self.large, self.data, self.maybe, self.circles, self.inline_union,
      self.shape_tag, self.guard, tls::select(self.shape_tag, self.selected));
  }
  friend bool operator==(const Sample&, const Sample&) = default;
};

Sample sample() {
  Sample s;
  s.small = 0x01;
  s.medium = 0x02030405;
  s.large = 0x060708090a0b0c0d;
  s.data = {0xaa, 0xbb};
  s.maybe = Bytes{0xcc};
  s.circles = {Circle{0x0102}, Circle{0x0304}};
  s.inline_union = Square{Bytes{0xdd}};
  s.shape_tag = Shape::Circle;
  s.guard = {0xf0, 0xf1, 0xf2, 0xf3};
  s.selected = Circle{0xbeef};
  return s;
}

// The expected bytes, field by field.
constexpr const char* kSampleHex =
    "01"                  // small
    "02030405"            // medium
    "060708090a0b0c0d"    // large
    "02aabb"              // data<V>
    "01" "01cc"           // optional present, then opaque<V>
    "04" "0102" "0304"    // circles<V>: 4 bytes of elements
    "02" "01dd"           // inline union: tag Square, then the label
    "01"                  // shape_tag = Circle
    "f0f1f2f3"            // guard[4]
    "beef";               // selected: the Circle alone, without a tag

TEST(Codec, StructRoundTripMatchesExpectedBytes) {
  const Sample s = sample();
  const auto encoded = tls::encode(s);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(hex_of(*encoded), kSampleHex);
  EXPECT_EQ(tls::encoded_size(s).value(), encoded->size());

  const auto decoded = tls::decode<Sample>(*encoded);
  ASSERT_TRUE(decoded.has_value()) << error_name(decoded.error());
  EXPECT_EQ(*decoded, s);

  // An absent optional and the other union alternatives survive too.
  Sample other = s;
  other.maybe.reset();
  other.inline_union = NoShape{};
  other.shape_tag = Shape::Square;
  other.selected = Square{Bytes(100, 0x11)};
  const auto other_encoded = tls::encode(other);
  ASSERT_TRUE(other_encoded.has_value());
  const auto other_decoded = tls::decode<Sample>(*other_encoded);
  ASSERT_TRUE(other_decoded.has_value());
  EXPECT_EQ(*other_decoded, other);
}

TEST(Codec, RejectsMalformedStructs) {
  const std::string good = kSampleHex;
  auto with = [&](std::size_t offset, const char* replacement) {
    std::string text = good;
    text.replace(offset, std::string(replacement).size(), replacement);
    return from(text);
  };
  // Offsets are in hex characters within kSampleHex.
  const std::size_t kOptional = 2 + 8 + 16 + 6;
  const std::size_t kCircles = kOptional + 6;
  const std::size_t kInlineTag = kCircles + 10;
  const std::size_t kShapeTag = kInlineTag + 6;
  struct Case {
    const char* name;
    Bytes input;
    Error error;
  };
  const Case cases[] = {
      {"presence octet 2", with(kOptional, "02"), Error::InvalidValue},
      {"unknown inline tag", with(kInlineTag, "07"), Error::InvalidValue},
      {"unknown selecting tag", with(kShapeTag, "09"), Error::InvalidValue},
      // A vector length that splits an element: 3 bytes of 2-byte circles.
      {"element crosses the vector end", with(kCircles, "03"), Error::Truncated},
      {"truncated last field", from(good.substr(0, good.size() - 2)), Error::Truncated},
      {"trailing byte", from(good + "00"), Error::TrailingData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = tls::decode<Sample>(c.input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(error_name(result.error()), std::string(error_name(c.error)));
  }
}

TEST(Codec, SelectedUnionMustAgreeWithItsTag) {
  Sample s = sample();
  s.shape_tag = Shape::Square;  // but `selected` holds a Circle
  const auto encoded = tls::encode(s);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error(), Error::InvalidValue);
}

TEST(Codec, RejectsVectorOfElementsThatOccupyNoBytes) {
  // Decoding a non-empty vector of empty structs would never advance.
  const auto result = tls::decode<std::vector<NoShape>>(from("0100"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error::InvalidValue);
}

TEST(Codec, DeferredLengthPrefixMatchesDirectEncoding) {
  for (std::size_t length : {0u, 5u, 63u, 64u, 16383u, 16384u}) {
    SCOPED_TRACE(length);
    const Bytes contents(length, 0x42);
    Bytes deferred = {0xff};  // something already in the buffer
    tls::Writer w(deferred);
    const std::size_t mark = w.begin_vector();
    w.raw(contents);
    w.end_vector(mark);
    ASSERT_TRUE(w.ok());

    Bytes direct = {0xff};
    tls::Writer d(direct);
    d.opaque(contents);
    EXPECT_EQ(deferred, direct);
  }
}

TEST(Codec, AppendLeavesBufferUntouchedOnError) {
  Sample bad = sample();
  bad.shape_tag = Shape::None;
  SecretBytes out = {1, 2, 3};
  EXPECT_FALSE(tls::append(out, bad).has_value());
  EXPECT_EQ(out, (SecretBytes{1, 2, 3}));
  ASSERT_TRUE(tls::append(out, Bytes{9}).has_value());
  EXPECT_EQ(out, (SecretBytes{1, 2, 3, 1, 9}));
}

}  // namespace
}  // namespace tovir::mls
