#include "mls/storage.hpp"

#include <exception>
#include <utility>

namespace tovir::mls {

KeyValueStorage::ReadGuard KeyValueStorage::read() const { return ReadGuard(*this); }

KeyValueStorage::WriteGuard KeyValueStorage::write() { return WriteGuard(*this); }

std::optional<SecretBytes> KeyValueStorage::get_from(const Map& map, BytesView key) {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::vector<StorageEntry> KeyValueStorage::entries_of(const Map& map) {
  std::vector<StorageEntry> out;
  out.reserve(map.size());
  for (const auto& [key, value] : map) out.push_back(StorageEntry{key, value});
  return out;
}

std::vector<Bytes> KeyValueStorage::keys_of(const Map& map) {
  std::vector<Bytes> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back(entry.first);
  return out;
}

KeyValueStorage::WriteGuard::WriteGuard(KeyValueStorage& storage)
    : storage_(storage), lock_(storage.mutex_), exceptions_at_start_(std::uncaught_exceptions()) {}

KeyValueStorage::WriteGuard::~WriteGuard() {
  // More exceptions in flight than when the guard was taken: the holder is being unwound in the
  // middle of its update.
  if (std::uncaught_exceptions() > exceptions_at_start_) mark_broken();
}

void KeyValueStorage::WriteGuard::put(BytesView key, BytesView value) {
  put(key, to_secret(value));
}

void KeyValueStorage::WriteGuard::put(BytesView key, SecretBytes&& value) {
  auto& map = storage_.map_;
  const auto it = map.find(key);
  if (it != map.end()) {
    it->second = std::move(value);
  } else {
    map.emplace(to_bytes(key), std::move(value));
  }
}

bool KeyValueStorage::WriteGuard::erase(BytesView key) {
  auto& map = storage_.map_;
  const auto it = map.find(key);
  if (it == map.end()) return false;
  map.erase(it);
  return true;
}

void KeyValueStorage::WriteGuard::clear() noexcept { storage_.map_.clear(); }

bool KeyValueStorage::WriteGuard::fill(std::vector<StorageEntry> entries) {
  Map map;
  for (StorageEntry& e : entries) {
    if (!map.emplace(std::move(e.key), std::move(e.value)).second) return false;
  }
  storage_.map_.swap(map);
  return true;
}

void KeyValueStorage::WriteGuard::mark_broken() noexcept {
  storage_.broken_.store(true, std::memory_order_release);
}

void KeyValueStorage::WriteGuard::clear_broken() noexcept {
  storage_.broken_.store(false, std::memory_order_release);
}

}  // namespace tovir::mls
