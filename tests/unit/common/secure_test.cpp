// Secrets in strings leave nothing behind: not in the heap buffers a string or a container
// gives back, and not in the string objects themselves, where short texts live.

#include "common/secure.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace tovir {
namespace {

// Short enough to live inside a string object; the test looks for its first 8 bytes, which is
// what stays behind when a string outgrows its inside storage.
constexpr std::string_view kShort = "Tx-short-42";
constexpr std::string_view kProbe = "Tx-short";

bool holds(const void* memory, std::size_t size, std::string_view needle) {
  const std::string_view bytes(static_cast<const char*>(memory), size);
  return bytes.find(needle) != std::string_view::npos;
}

// An allocator that looks at every buffer a container gives back, before it goes to the heap.
struct Freed {
  static inline std::size_t buffers = 0;
  static inline std::size_t with_secret = 0;
};
template <class T>
struct WatchingAllocator {
  using value_type = T;
  WatchingAllocator() = default;
  template <class U>
  WatchingAllocator(const WatchingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    ++Freed::buffers;
    if (holds(p, n * sizeof(T), kProbe)) ++Freed::with_secret;
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WatchingAllocator<U>&) const noexcept {
    return true;
  }
};

class SecretStrings : public ::testing::Test {
 protected:
  void SetUp() override { Freed::buffers = Freed::with_secret = 0; }
};

// A string built in storage the test owns, so that the object's own bytes can be read after it
// was moved from or destroyed.
struct Placed {
  alignas(SecretString) unsigned char storage[sizeof(SecretString)];
  SecretString* make(std::string_view text) { return new (storage) SecretString(text); }
  bool holds_secret() const { return holds(storage, sizeof storage, kProbe); }
};

TEST_F(SecretStrings, TheObjectItselfIsWipedWhenMovedFromOrDestroyed) {
  const struct {
    const char* name;
    void (*act)(SecretString& s);
  } cases[] = {
      {"destroyed while short", [](SecretString& s) { s.~SecretString(); }},
      {"destroyed after outgrowing its inside storage",
       [](SecretString& s) {
         s.append(100, 'x');
         s.~SecretString();
       }},
      {"moved into a new string",
       [](SecretString& s) {
         SecretString other(std::move(s));
         EXPECT_EQ(other, kShort);
         s.~SecretString();
       }},
      {"move-assigned to another string",
       [](SecretString& s) {
         SecretString other("something else");
         other = std::move(s);
         EXPECT_EQ(other, kShort);
         s.~SecretString();
       }},
      {"wiped", [](SecretString& s) {
         wipe(s);
         EXPECT_TRUE(s.empty());
         s.~SecretString();
       }},
  };
  for (const auto& c : cases) {
    Placed placed;
    SecretString* s = placed.make(kShort);
    ASSERT_TRUE(placed.holds_secret()) << c.name;  // the text lives inside the object
    c.act(*s);
    EXPECT_FALSE(placed.holds_secret()) << c.name;
  }
}

TEST_F(SecretStrings, AVectorThatReallocatesLeavesNoCopyInItsOldBuffers) {
  {
    std::vector<SecretString, WatchingAllocator<SecretString>> texts;
    for (int i = 0; i < 100; ++i) texts.emplace_back(kShort);  // grows several times
    texts.erase(texts.begin(), texts.begin() + 50);
  }
  EXPECT_GT(Freed::buffers, 3u);
  EXPECT_EQ(Freed::with_secret, 0u);
}

TEST_F(SecretStrings, AMapLeavesNoCopyInTheNodesItFrees) {
  {
    std::map<int, SecretString, std::less<>, WatchingAllocator<std::pair<const int, SecretString>>>
        texts;
    for (int i = 0; i < 20; ++i) texts.emplace(i, kShort);
    for (int i = 0; i < 10; ++i) texts.erase(i);
  }
  EXPECT_EQ(Freed::buffers, 20u);
  EXPECT_EQ(Freed::with_secret, 0u);
}

TEST_F(SecretStrings, RecordsHoldingSecretStringsMoveWithoutLeavingCopies) {
  // What the vault's history is: records with a secret text among plain members.
  struct Entry {
    std::string id;
    SecretString text;
    bool own = false;
  };
  {
    std::vector<Entry, WatchingAllocator<Entry>> history;
    for (int i = 0; i < 100; ++i) history.push_back(Entry{std::to_string(i), SecretString(kShort)});
  }
  EXPECT_GT(Freed::buffers, 3u);
  EXPECT_EQ(Freed::with_secret, 0u);
}

TEST_F(SecretStrings, BehaveAsStringsOtherwise) {
  SecretString s("abc");
  s += "def";
  s = std::string_view("0123456789012345678901234567890123456789");  // outgrows the object
  SecretString copy = s;
  EXPECT_EQ(copy, s);
  const SecretString moved = std::move(copy);
  EXPECT_EQ(moved, s);
  EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from SecretString is empty
  SecretString from_plain = WipingString("xyz");
  EXPECT_EQ(from_plain, "xyz");
}

}  // namespace
}  // namespace tovir
