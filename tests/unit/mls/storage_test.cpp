/*
 * Exercises an in-memory byte-keyed store that is used through reader and writer handles. The
 * tests cover basic edits, ordered listing with all-or-nothing refill, and the exclusion between a
 * writer and a reader. They also cover the broken mark, which is set when an exception unwinds a
 * writer or by an explicit call. The mark warns later users but does not block reading, and it
 * stays until it is cleared.
 */
#include "mls/storage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace tovir::mls {
namespace {

// Tests store values of either type, while lookups are compared with SecretBytes.
Bytes b(std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes); }
SecretBytes s(std::initializer_list<std::uint8_t> bytes) { return SecretBytes(bytes); }

TEST(KeyValueStorage, PutGetEraseClear) {
  KeyValueStorage store;
  {
    // The scope ends this writer before a reader of the same store is taken.
    auto w = store.write();
    EXPECT_FALSE(w.broken());
    w.put(b({1}), b({10}));
    w.put(b({2}), s({20}));
    w.put(b({1}), b({11}));  // replaces
    EXPECT_EQ(w.size(), 2u);
    EXPECT_EQ(w.get(b({1})), s({11}));
    EXPECT_TRUE(w.erase(b({2})));
    EXPECT_FALSE(w.erase(b({2})));
    EXPECT_FALSE(w.contains(b({2})));
  }
  {
    const auto r = store.read();
    EXPECT_EQ(r.get(b({1})), s({11}));
    EXPECT_EQ(r.get(b({2})), std::nullopt);
    EXPECT_FALSE(r.broken());
  }
  store.write().clear();
  EXPECT_EQ(store.read().size(), 0u);
}

TEST(KeyValueStorage, EntriesComeInUnsignedByteOrderAndRefill) {
  KeyValueStorage store;
  {
    auto w = store.write();
    // Keys go in out of order on purpose. Compared as signed bytes, 0x80 would come before 0x7f,
    // and a key that is a prefix of another must come first.
    w.put(b({0x80}), b({3}));
    w.put(b({0x7f}), b({2}));
    w.put(b({0x01, 0x00}), b({1}));
    w.put(b({0x01}), b({0}));
    w.put(b({}), b({}));  // the empty key sorts first
  }
  const auto entries = store.read().entries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].key, b({}));
  EXPECT_EQ(entries[1].key, b({0x01}));
  EXPECT_EQ(entries[2].key, b({0x01, 0x00}));
  EXPECT_EQ(entries[3].key, b({0x7f}));
  EXPECT_EQ(entries[4].key, b({0x80}));

  KeyValueStorage copy;
  copy.write().put(b({9}), b({9}));  // replaced by the refill
  ASSERT_TRUE(copy.write().fill(entries));
  EXPECT_EQ(copy.read().entries(), entries);

  // A duplicate key refuses the whole refill and leaves the contents alone.
  std::vector<StorageEntry> duplicated = {{b({5}), s({1})}, {b({6}), s({2})}, {b({5}), s({3})}};
  EXPECT_FALSE(copy.write().fill(duplicated));
  EXPECT_EQ(copy.read().entries(), entries);
}

TEST(KeyValueStorage, WriterUnwoundByAnExceptionBreaksTheLock) {
  KeyValueStorage store;
  try {
    auto w = store.write();
    w.put(b({1}), b({1}));
    // The put made before the throw is not rolled back; the mark is what tells later users that
    // the contents may be half-written.
    throw std::runtime_error("failed half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(store.broken());
  const auto r = store.read();
  EXPECT_TRUE(r.broken());
  EXPECT_EQ(r.get(b({1})), s({1}));  // still readable
}

TEST(KeyValueStorage, ExplicitAbortBreaksAndClearRepairs) {
  KeyValueStorage store;
  store.write().put(b({1}), b({1}));
  EXPECT_FALSE(store.broken());
  store.write().mark_broken();
  // The mark belongs to the store, so a new writer sees it too.
  EXPECT_TRUE(store.write().broken());
  EXPECT_TRUE(store.read().broken());
  store.write().clear_broken();
  EXPECT_FALSE(store.read().broken());
}

// A writer used inside a destructor while another exception unwinds is not itself failing.
struct WritesOnDestruction {
  KeyValueStorage& store;
  // This writer is created and destroyed while an exception is already in flight. Checking merely
  // whether one is active would mark the store broken here.
  ~WritesOnDestruction() { store.write().put(b({7}), b({7})); }
};

TEST(KeyValueStorage, WriterTakenDuringUnrelatedUnwindingDoesNotBreak) {
  KeyValueStorage store;
  try {
    WritesOnDestruction cleanup{store};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(store.broken());
  EXPECT_EQ(store.read().get(b({7})), s({7}));
}

TEST(KeyValueStorage, WriterWaitsForReaders) {
  KeyValueStorage store;
  std::atomic<bool> written{false};
  // Declared outside the scope so that it can be joined after the reader is gone; joining inside
  // would wait forever.
  std::thread writer;
  {
    const auto r = store.read();
    writer = std::thread([&] {
      store.write().put(b({1}), b({1}));
      written = true;
    });
    // The pause gives the writer time to reach the lock. If the thread starts late the checks
    // still hold, so a slow machine causes no failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(written.load());
    EXPECT_FALSE(r.contains(b({1})));
  }
  writer.join();
  EXPECT_TRUE(written.load());
}

}  // namespace
}  // namespace tovir::mls
