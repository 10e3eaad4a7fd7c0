#pragma once
// The TLS presentation language as MLS uses it: big-endian fixed-size integers, enums, vectors
// with a variable-length integer length prefix (`<V>`), fixed-size opaque arrays, optional<T>,
// structs and tagged unions.
//
// A struct describes its wire layout once, in a static member template that lists its fields in
// order; the same list drives encoding, size counting and decoding, so the directions cannot
// drift apart:
//
//   struct Extension {
//     ExtensionType extension_type{};
//     Bytes extension_data;
//     static void fields(auto& self, auto& v) { v(self.extension_type, self.extension_data); }
//   };
//
// Field types and their encodings:
//   std::uint8_t .. std::uint64_t      big-endian, 1/2/4/8 bytes (bool is not a wire type)
//   enum with such an underlying type  as its underlying integer
//   std::vector<std::uint8_t, A>       opaque data<V>   (Bytes and SecretBytes)
//   std::array<std::uint8_t, N>        opaque data[N]
//   std::vector<T, A>                  T data<V>: the prefix counts bytes, not elements
//   std::optional<T>                   presence octet 0 or 1, then T when present
//   std::variant<A...>                 each alternative declares `static constexpr E kTag`; the
//                                      tag (type E) is written, then the alternative
//   tls::select(tag, variant)          the same union, selected by a tag stored elsewhere in the
//                                      struct (written before it); only the alternative is
//                                      written, and it must agree with the tag
//   struct with `fields`               its fields in order
//   type with tls_write/tls_read       escape hatch for the rare layout the above cannot express
//                                      (`template <class W> void tls_write(W&) const` and
//                                      `bool tls_read(tls::Reader&)`)
//
// Decoding is strict: a truncated input, a length prefix that is not minimally encoded, the
// reserved 8-byte prefix form, an unknown tag, a presence octet other than 0 or 1, a vector whose
// elements do not end exactly at its length, an element that occupies no bytes, and bytes left
// over after the top-level value are all errors.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/secure.hpp"
#include "mls/error.hpp"

namespace tovir::mls::tls {

/// Largest value a variable-length integer can hold (30 bits), hence the longest vector.
inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 30) - 1;
/// Largest values of the 1-byte (6-bit) and 2-byte (14-bit) forms.
inline constexpr std::uint64_t kMaxVarint1 = 63;
inline constexpr std::uint64_t kMaxVarint2 = 16383;

/// Bytes `value` takes as a minimally encoded variable-length integer: 1, 2 or 4; 0 when it is
/// above kMaxVarint and cannot be encoded.
constexpr std::size_t varint_size(std::uint64_t value) noexcept {
  if (value <= kMaxVarint1) return 1;
  if (value <= kMaxVarint2) return 2;
  if (value <= kMaxVarint) return 4;
  return 0;
}

/// A variable-length integer's minimal encoding in a small fixed buffer; `size` is 0 when the
/// value is above kMaxVarint.
struct EncodedVarint {
  std::array<std::uint8_t, 4> bytes{};
  std::size_t size = 0;
  BytesView view() const noexcept { return {bytes.data(), size}; }
};
constexpr EncodedVarint encode_varint(std::uint64_t value) noexcept {
  EncodedVarint out;
  out.size = varint_size(value);
  if (out.size == 0) return out;
  // The two top bits of the first byte give log2 of the length: 00, 01 or 10.
  const std::uint64_t prefix = out.size == 1 ? 0 : (out.size == 2 ? 0x4000 : 0x80000000);
  const std::uint64_t word = value | prefix;
  for (std::size_t i = 0; i < out.size; ++i) {
    out.bytes[i] = static_cast<std::uint8_t>(word >> (8 * (out.size - 1 - i)));
  }
  return out;
}

/// A union selected by a tag that is stored as a separate field; see the header comment.
template <class Tag, class Variant>
struct Select {
  Tag& tag;
  Variant& value;
};
template <class Tag, class Variant>
constexpr Select<Tag, Variant> select(Tag& tag, Variant& value) noexcept {
  return {tag, value};
}

class Reader;
template <class T>
struct Codec;

/// Appends `value`'s encoding to writer `w` (a BasicWriter or a SizeCounter).
template <class W, class T>
void write(W& w, const T& value) {
  Codec<T>::write(w, value);
}
/// Decodes one `T` from `r` into `value`. False on error (then r.error() says which).
template <class T>
bool read(Reader& r, T& value) {
  return Codec<T>::read(r, value);
}

/// Counts the bytes an encoding would take without producing it. Same interface as BasicWriter.
class SizeCounter {
 public:
  static constexpr bool kCounting = true;

  void u8(std::uint8_t) noexcept { count_ += 1; }
  void u16(std::uint16_t) noexcept { count_ += 2; }
  void u32(std::uint32_t) noexcept { count_ += 4; }
  void u64(std::uint64_t) noexcept { count_ += 8; }
  void varint(std::uint64_t value) noexcept {
    const std::size_t n = varint_size(value);
    if (n == 0) fail(Error::TooLarge);
    count_ += n;
  }
  void raw(BytesView bytes) noexcept { count_ += bytes.size(); }
  void opaque(BytesView bytes) noexcept {
    varint(bytes.size());
    raw(bytes);
  }
  std::size_t begin_vector() noexcept {
    count_ += 1;
    return count_;
  }
  void end_vector(std::size_t mark) noexcept {
    const std::size_t n = varint_size(count_ - mark);
    if (n == 0) fail(Error::TooLarge);
    else count_ += n - 1;
  }

  void fail(Error e) noexcept {
    if (!error_) error_ = e;
  }
  bool ok() const noexcept { return !error_.has_value(); }
  Error error() const noexcept { return error_.value_or(Error::InvalidState); }
  std::size_t size() const noexcept { return count_; }

  template <class... F>
  void operator()(const F&... fields) {
    (tls::write(*this, fields), ...);
  }

 private:
  std::size_t count_ = 0;
  std::optional<Error> error_;
};

/// Appends encodings to a byte buffer (Bytes or SecretBytes). Errors (a vector too long for its
/// length prefix, a union that disagrees with its tag) are sticky: the first one is kept and the
/// buffer's contents are then meaningless.
template <class Buffer>
class BasicWriter {
 public:
  static constexpr bool kCounting = false;

  /// Appends to `out`, which is not cleared.
  explicit BasicWriter(Buffer& out) noexcept : out_(out), start_(out.size()) {}
  BasicWriter(const BasicWriter&) = delete;
  BasicWriter& operator=(const BasicWriter&) = delete;

  void u8(std::uint8_t value) { out_.push_back(value); }
  void u16(std::uint16_t value) { put_be(value, 2); }
  void u32(std::uint32_t value) { put_be(value, 4); }
  void u64(std::uint64_t value) { put_be(value, 8); }
  void varint(std::uint64_t value) {
    const EncodedVarint v = encode_varint(value);
    if (v.size == 0) return fail(Error::TooLarge);
    raw(v.view());
  }
  void raw(BytesView bytes) {
    // resize + memcpy rather than a range insert: g++ 12 reports false array-bounds errors for
    // the latter once it is inlined into small fixed-size buffers.
    if (bytes.empty()) return;
    const std::size_t at = out_.size();
    out_.resize(at + bytes.size());
    std::memcpy(out_.data() + at, bytes.data(), bytes.size());
  }
  void opaque(BytesView bytes) {
    varint(bytes.size());
    raw(bytes);
  }

  /// Starts a `<V>` vector whose length is not known yet: write its contents, then call
  /// end_vector with the returned mark. A one-byte prefix is reserved; a longer one is made room
  /// for when the vector ends (moving the contents).
  std::size_t begin_vector() {
    out_.push_back(0);
    return out_.size();
  }
  void end_vector(std::size_t mark) {
    const EncodedVarint v = encode_varint(out_.size() - mark);
    if (v.size == 0) return fail(Error::TooLarge);
    const std::size_t extra = v.size - 1;
    if (extra > 0) {
      const std::size_t old_size = out_.size();
      out_.resize(old_size + extra);
      std::memmove(out_.data() + mark + extra, out_.data() + mark, old_size - mark);
    }
    std::memcpy(out_.data() + mark - 1, v.bytes.data(), v.size);
  }

  void fail(Error e) noexcept {
    if (!error_) error_ = e;
  }
  bool ok() const noexcept { return !error_.has_value(); }
  Error error() const noexcept { return error_.value_or(Error::InvalidState); }
  /// Bytes appended by this writer.
  std::size_t size() const noexcept { return out_.size() - start_; }

  template <class... F>
  void operator()(const F&... fields) {
    (tls::write(*this, fields), ...);
  }

 private:
  void put_be(std::uint64_t value, std::size_t n) {
    for (std::size_t i = n; i-- > 0;) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }

  Buffer& out_;
  std::size_t start_;
  std::optional<Error> error_;
};

using Writer = BasicWriter<Bytes>;
using SecretWriter = BasicWriter<SecretBytes>;

/// Reads values from a byte string, strictly and with bounds checks. Errors are sticky: after the
/// first one every read returns false and error() names it.
class Reader {
 public:
  explicit Reader(BytesView input) noexcept : data_(input) {}

  bool u8(std::uint8_t& out) noexcept;
  bool u16(std::uint16_t& out) noexcept;
  bool u32(std::uint32_t& out) noexcept;
  bool u64(std::uint64_t& out) noexcept;
  /// A minimally encoded variable-length integer (1, 2 or 4 bytes).
  bool varint(std::uint64_t& out) noexcept;
  /// The next `n` bytes, as a view into the input.
  bool raw(std::size_t n, BytesView& out) noexcept;
  /// A `<V>` opaque vector, as a view into the input.
  bool opaque(BytesView& out) noexcept;
  /// A `<V>` vector: `contents` becomes a reader over exactly its bytes, and this reader moves
  /// past them. The caller must read `contents` to its end and report its error here.
  bool vector(Reader& contents) noexcept;
  /// True when every byte was read; otherwise fails with TrailingData.
  bool finish() noexcept;

  /// Records `e` unless an earlier error is recorded; always returns false.
  bool fail(Error e) noexcept {
    if (!error_) error_ = e;
    return false;
  }
  bool ok() const noexcept { return !error_.has_value(); }
  Error error() const noexcept { return error_.value_or(Error::InvalidState); }
  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return data_.size() - pos_; }
  bool empty() const noexcept { return pos_ == data_.size(); }

  /// Reads each field in order; stops at the first error.
  template <class... F>
  bool operator()(F&&... fields) {
    return ok() && (tls::read(*this, fields) && ...);
  }

 private:
  BytesView data_;
  std::size_t pos_ = 0;
  std::optional<Error> error_;
};

// --- Type rules ---------------------------------------------------------------------------------

template <class T>
concept FixedInteger = std::same_as<T, std::uint8_t> || std::same_as<T, std::uint16_t> ||
                       std::same_as<T, std::uint32_t> || std::same_as<T, std::uint64_t>;

namespace detail {
// Stands in for a writer or reader when checking whether a type lists its fields.
struct FieldProbe {
  template <class... F>
  void operator()(F&&...) {}
};

template <class W, FixedInteger T>
void write_integer(W& w, T value) {
  if constexpr (sizeof(T) == 1) w.u8(value);
  else if constexpr (sizeof(T) == 2) w.u16(value);
  else if constexpr (sizeof(T) == 4) w.u32(value);
  else w.u64(value);
}
template <FixedInteger T>
bool read_integer(Reader& r, T& out) noexcept {
  if constexpr (sizeof(T) == 1) return r.u8(out);
  else if constexpr (sizeof(T) == 2) return r.u16(out);
  else if constexpr (sizeof(T) == 4) return r.u32(out);
  else return r.u64(out);
}

template <class T>
concept TaggedAlternative = requires { T::kTag; };

// Emplaces the alternative of `value` whose kTag equals `tag` and decodes it.
template <class Tag, class V, std::size_t... I>
bool read_alternative(Reader& r, const Tag& tag, V& value, std::index_sequence<I...>) {
  bool found = false;
  bool ok = false;
  (void)((std::variant_alternative_t<I, V>::kTag == tag
              ? (found = true, ok = tls::read(r, value.template emplace<I>()), true)
              : false) ||
         ...);
  if (!found) return r.fail(Error::InvalidValue);
  return ok;
}
}  // namespace detail

template <class T>
concept HasFields = std::is_class_v<T> && requires(T& t, detail::FieldProbe& p) {
  T::fields(t, p);
};

template <class T>
concept HasCustomCodec = requires(const T& c, T& m, SizeCounter& w, Reader& r) {
  c.tls_write(w);
  { m.tls_read(r) } -> std::same_as<bool>;
};

template <FixedInteger T>
struct Codec<T> {
  template <class W>
  static void write(W& w, T value) {
    detail::write_integer(w, value);
  }
  static bool read(Reader& r, T& out) { return detail::read_integer(r, out); }
};

template <class T>
  requires std::is_enum_v<T> && FixedInteger<std::underlying_type_t<T>>
struct Codec<T> {
  using U = std::underlying_type_t<T>;
  template <class W>
  static void write(W& w, T value) {
    detail::write_integer(w, static_cast<U>(value));
  }
  static bool read(Reader& r, T& out) {
    U raw{};
    if (!detail::read_integer(r, raw)) return false;
    out = static_cast<T>(raw);
    return true;
  }
};

template <class A>
struct Codec<std::vector<std::uint8_t, A>> {
  template <class W>
  static void write(W& w, const std::vector<std::uint8_t, A>& value) {
    w.opaque(value);
  }
  static bool read(Reader& r, std::vector<std::uint8_t, A>& out) {
    BytesView bytes;
    if (!r.opaque(bytes)) return false;
    out.assign(bytes.begin(), bytes.end());
    return true;
  }
};

template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
  template <class W>
  static void write(W& w, const std::array<std::uint8_t, N>& value) {
    w.raw(value);
  }
  static bool read(Reader& r, std::array<std::uint8_t, N>& out) {
    BytesView bytes;
    if (!r.raw(N, bytes)) return false;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return true;
  }
};

template <class T, class A>
  requires(!std::same_as<T, std::uint8_t>)
struct Codec<std::vector<T, A>> {
  template <class W>
  static void write(W& w, const std::vector<T, A>& value) {
    if constexpr (W::kCounting) {
      const std::size_t mark = w.begin_vector();
      for (const T& e : value) tls::write(w, e);
      w.end_vector(mark);
    } else {
      // Count first so the prefix is written once, in place, without moving the contents.
      SizeCounter counter;
      for (const T& e : value) tls::write(counter, e);
      if (!counter.ok()) return w.fail(counter.error());
      w.varint(counter.size());
      for (const T& e : value) tls::write(w, e);
    }
  }
  static bool read(Reader& r, std::vector<T, A>& out) {
    Reader contents(BytesView{});
    if (!r.vector(contents)) return false;
    out.clear();
    while (!contents.empty()) {
      const std::size_t before = contents.position();
      T element{};
      if (!tls::read(contents, element)) return r.fail(contents.error());
      // An element that occupies no bytes would let a short vector claim endless elements.
      if (contents.position() == before) return r.fail(Error::InvalidValue);
      out.push_back(std::move(element));
    }
    return true;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class W>
  static void write(W& w, const std::optional<T>& value) {
    w.u8(value.has_value() ? 1 : 0);
    if (value) tls::write(w, *value);
  }
  static bool read(Reader& r, std::optional<T>& out) {
    std::uint8_t present = 0;
    if (!r.u8(present)) return false;
    if (present == 0) {
      out.reset();
      return true;
    }
    if (present != 1) return r.fail(Error::InvalidValue);
    return tls::read(r, out.emplace());
  }
};

template <class... A>
  requires(detail::TaggedAlternative<A> && ...)
struct Codec<std::variant<A...>> {
  using V = std::variant<A...>;
  using Tag = std::remove_cv_t<decltype(std::variant_alternative_t<0, V>::kTag)>;
  static_assert((std::same_as<std::remove_cv_t<decltype(A::kTag)>, Tag> && ...),
                "every alternative of a tagged union must use the same tag type");

  template <class W>
  static void write(W& w, const V& value) {
    std::visit(
        [&w](const auto& alternative) {
          tls::write(w, std::remove_cvref_t<decltype(alternative)>::kTag);
          tls::write(w, alternative);
        },
        value);
  }
  static bool read(Reader& r, V& out) {
    Tag tag{};
    if (!tls::read(r, tag)) return false;
    return detail::read_alternative(r, tag, out, std::index_sequence_for<A...>{});
  }
};

template <class Tag, class V>
struct Codec<Select<Tag, V>> {
  template <class W>
  static void write(W& w, const Select<Tag, V>& s) {
    std::visit(
        [&w, &s](const auto& alternative) {
          if (std::remove_cvref_t<decltype(alternative)>::kTag != s.tag) {
            return w.fail(Error::InvalidValue);
          }
          tls::write(w, alternative);
        },
        s.value);
  }
  static bool read(Reader& r, Select<Tag, V>& s) {
    using Plain = std::remove_cv_t<V>;
    return detail::read_alternative(r, s.tag, s.value,
                                    std::make_index_sequence<std::variant_size_v<Plain>>{});
  }
};

template <HasFields T>
struct Codec<T> {
  template <class W>
  static void write(W& w, const T& value) {
    T::fields(value, w);
  }
  static bool read(Reader& r, T& out) {
    T::fields(out, r);
    return r.ok();
  }
};

template <class T>
  requires(HasCustomCodec<T> && !HasFields<T>)
struct Codec<T> {
  template <class W>
  static void write(W& w, const T& value) {
    value.tls_write(w);
  }
  static bool read(Reader& r, T& out) { return out.tls_read(r) && r.ok(); }
};

// --- Whole values --------------------------------------------------------------------------------

/// The encoded size of `value`; TooLarge (or InvalidValue for a union that disagrees with its
/// tag) when it cannot be encoded.
template <class T>
[[nodiscard]] Expected<std::size_t> encoded_size(const T& value) {
  SizeCounter counter;
  tls::write(counter, value);
  if (!counter.ok()) return fail(counter.error());
  return counter.size();
}

/// Appends the encoding of `value` to `out` (Bytes or SecretBytes), reserving the exact size
/// first. On error `out` is left as it was.
template <class Buffer, class T>
[[nodiscard]] Expected<void> append(Buffer& out, const T& value) {
  const auto size = encoded_size(value);
  if (!size) return fail(size.error());
  const std::size_t before = out.size();
  out.reserve(before + *size);
  BasicWriter<Buffer> w(out);
  tls::write(w, value);
  if (!w.ok()) {
    out.resize(before);
    return fail(w.error());
  }
  return {};
}

/// The encoding of `value` as a new buffer.
template <class T>
[[nodiscard]] Expected<Bytes> encode(const T& value) {
  Bytes out;
  if (auto s = append(out, value); !s) return fail(s.error());
  return out;
}
/// The same into a wiping buffer, for values that hold secrets.
template <class T>
[[nodiscard]] Expected<SecretBytes> encode_secret(const T& value) {
  SecretBytes out;
  if (auto s = append(out, value); !s) return fail(s.error());
  return out;
}

/// Decodes exactly one `T` from all of `input`; any byte left over is TrailingData.
template <class T>
[[nodiscard]] Expected<T> decode(BytesView input) {
  Reader r(input);
  T value{};
  if (!tls::read(r, value) || !r.finish()) return fail(r.error());
  return value;
}

}  // namespace tovir::mls::tls
