#pragma once
// An in-memory key-value store of byte strings that holds a client's MLS state, behind a
// reader-writer lock that remembers a writer which failed part-way.
//
// Several groups' state may live in one store, and one logical update (a commit, say) writes
// several entries. If a writer stops in the middle (an exception passes through it, or it gives
// up and says so with mark_broken()), the entries may no longer agree with each other. The store
// then becomes "broken", like a poisoned mutex: every later guard reports broken() and the
// caller decides what to do (typically refuse to continue until the state is reloaded). The
// contents stay readable.
//
// The store can be copied out in its own iteration order (ascending keys, compared as unsigned
// bytes) and refilled from such pairs, which is how its owner persists it. Values may be secret
// and are kept in wiping buffers; keys are not secret.

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "common/secure.hpp"

namespace tovir::mls {

struct StorageEntry {
  Bytes key;
  SecretBytes value;
  friend bool operator==(const StorageEntry&, const StorageEntry&) = default;
};

class KeyValueStorage {
 public:
  class ReadGuard;
  class WriteGuard;

  KeyValueStorage() = default;
  KeyValueStorage(const KeyValueStorage&) = delete;
  KeyValueStorage& operator=(const KeyValueStorage&) = delete;

  /// Shared access; waits while a writer holds the lock. Several readers may hold it at once.
  ReadGuard read() const;
  /// Exclusive access; waits while anyone else holds the lock.
  WriteGuard write();
  /// True once a writer failed part-way (until a writer calls clear_broken()).
  bool broken() const noexcept { return broken_.load(std::memory_order_acquire); }

 private:
  // Orders keys as unsigned byte strings and allows lookups by BytesView without a copy.
  struct BytesLess {
    using is_transparent = void;
    bool operator()(BytesView a, BytesView b) const noexcept {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
  };
  using Map = std::map<Bytes, SecretBytes, BytesLess>;

  static std::optional<SecretBytes> get_from(const Map& map, BytesView key);
  static std::vector<StorageEntry> entries_of(const Map& map);
  static std::vector<Bytes> keys_of(const Map& map);

  mutable std::shared_mutex mutex_;
  Map map_;
  std::atomic<bool> broken_{false};
};

/// Holds the lock shared for as long as it lives.
class KeyValueStorage::ReadGuard {
 public:
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

  bool broken() const noexcept { return storage_.broken(); }
  /// A copy of the value under `key`, or nullopt.
  std::optional<SecretBytes> get(BytesView key) const { return get_from(storage_.map_, key); }
  bool contains(BytesView key) const { return storage_.map_.contains(key); }
  std::size_t size() const noexcept { return storage_.map_.size(); }
  /// A copy of every pair, in ascending key order.
  std::vector<StorageEntry> entries() const { return entries_of(storage_.map_); }

 private:
  friend class KeyValueStorage;
  explicit ReadGuard(const KeyValueStorage& storage)
      : storage_(storage), lock_(storage.mutex_) {}

  const KeyValueStorage& storage_;
  std::shared_lock<std::shared_mutex> lock_;
};

/// Holds the lock exclusively for as long as it lives. If it is destroyed while an exception
/// propagates out of the scope that took it, or after mark_broken(), the store becomes broken.
class KeyValueStorage::WriteGuard {
 public:
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard();

  bool broken() const noexcept { return storage_.broken(); }
  std::optional<SecretBytes> get(BytesView key) const { return get_from(storage_.map_, key); }
  bool contains(BytesView key) const { return storage_.map_.contains(key); }
  std::size_t size() const noexcept { return storage_.map_.size(); }
  std::vector<StorageEntry> entries() const { return entries_of(storage_.map_); }
  /// Every key, in ascending order (the values are not copied).
  std::vector<Bytes> keys() const { return keys_of(storage_.map_); }

  /// Sets `key` to `value`, replacing (and wiping) any earlier value.
  void put(BytesView key, BytesView value);
  void put(BytesView key, SecretBytes&& value);
  /// Removes `key`; false when it was absent.
  bool erase(BytesView key);
  /// Removes every pair.
  void clear() noexcept;
  /// Replaces the whole contents with `entries`. When two entries share a key nothing changes
  /// and the result is false.
  bool fill(std::vector<StorageEntry> entries);

  /// Declares that this writer stopped part-way: the store becomes broken.
  void mark_broken() noexcept;
  /// Declares the contents consistent again (for instance after a refill from a saved copy).
  void clear_broken() noexcept;

 private:
  friend class KeyValueStorage;
  explicit WriteGuard(KeyValueStorage& storage);

  KeyValueStorage& storage_;
  std::unique_lock<std::shared_mutex> lock_;
  int exceptions_at_start_;
};

}  // namespace tovir::mls
