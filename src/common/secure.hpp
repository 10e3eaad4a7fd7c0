#pragma once
// Byte strings and containers for secrets.
//
// Every container here that may hold a secret uses WipingAllocator: memory is overwritten with
// zeros before it is returned to the heap, so every buffer a secret grows into (including the
// old buffers a vector or string leaves behind when it reallocates) is wiped.
//
// A string also keeps short contents inside the string object itself, where no allocator sees
// them. SecretString therefore wipes itself: its destructor wipes what it holds, inside the object
// included, and a SecretString moved from is wiped at once. So any container of SecretStrings (or
// of records holding them) leaves nothing behind when it moves its elements or frees them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovir {

/// Overwrites `size` bytes at `data` with zeros in a way the compiler cannot elide.
void secure_wipe(void* data, std::size_t size) noexcept;

template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

/// Plain bytes: keys that are not secret, MLS messages, frames, group ids.
using Bytes = std::vector<std::uint8_t>;
/// Read-only view of bytes; every byte container converts to it.
using BytesView = std::span<const std::uint8_t>;

/// Bytes that hold a secret; wiped whenever memory is released.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
/// The standard string with a wiping allocator: what SecretString is built on.
using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

/// Text that holds a secret. Its heap buffers are wiped whenever they are released; its own
/// storage for short texts is wiped when it is destroyed or moved from. Otherwise a std::string.
class SecretString : public WipingString {
 public:
  using WipingString::WipingString;
  SecretString() noexcept = default;
  SecretString(const SecretString&) = default;
  SecretString(const WipingString& other) : WipingString(other) {}
  SecretString(SecretString&& other) noexcept : WipingString(std::move(other)) {
    other.wipe_all();
  }
  SecretString(WipingString&& other) noexcept : WipingString(std::move(other)) {
    wipe_all(other);
  }
  using WipingString::operator=;
  SecretString& operator=(const SecretString&) = default;
  SecretString& operator=(SecretString&& other) noexcept {
    WipingString::operator=(std::move(other));
    other.wipe_all();
    return *this;
  }
  SecretString& operator=(WipingString&& other) noexcept {
    WipingString::operator=(std::move(other));
    wipe_all(other);
    return *this;
  }
  ~SecretString() { wipe_all(); }

  /// Overwrites everything this string holds or held with zeros and empties it: its buffer (up
  /// to its capacity), and the storage inside the object, which still holds the first bytes of a
  /// short text the string has since outgrown.
  void wipe_all() noexcept { wipe_all(*this); }

 private:
  static void wipe_all(WipingString& s) noexcept {
    s.clear();
    // Emptied, the string gives back its heap buffer (which the allocator wipes) and keeps its
    // contents inside the object again; the wipe then covers whatever buffer is left.
    s.shrink_to_fit();
    secure_wipe(s.data(), s.capacity() + 1);
  }
};

/// Overwrites the whole capacity of a container with zeros and empties it.
template <class C>
void wipe(C& c) noexcept {
  if (c.capacity() != 0) secure_wipe(c.data(), c.capacity() * sizeof(typename C::value_type));
  c.clear();
}
/// std::string keeps its small-string buffer inline; wipe the full capacity as well.
inline void wipe(std::string& s) noexcept {
  secure_wipe(s.data(), s.capacity());
  s.clear();
}
inline void wipe(SecretString& s) noexcept { s.wipe_all(); }

inline BytesView as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(BytesView b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline Bytes to_bytes(BytesView b) { return Bytes(b.begin(), b.end()); }
inline SecretBytes to_secret(BytesView b) { return SecretBytes(b.begin(), b.end()); }

inline bool equal(BytesView a, BytesView b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

/// Constant-time equality: the time taken depends on the lengths only, never on where the first
/// difference lies. Inputs of different length never match.
bool constant_time_equal(BytesView a, BytesView b) noexcept;

}  // namespace tovir
