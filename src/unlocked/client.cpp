#include "unlocked/client.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "unlocked/snapshot_json.hpp"
#include "unlocked/unlock.hpp"
#include "vault/sealing.hpp"
#include "vault/vault_file.hpp"

namespace tovir {

namespace {

bool is_member(const mls::Member& member, std::string_view handle, BytesView public_key) {
  const Bytes* identity = member.credential.basic_identity();
  return identity != nullptr && equal(*identity, as_bytes(handle)) &&
         equal(member.signature_key, public_key);
}

}  // namespace

Client::Client(Parts parts, std::size_t committed_size) noexcept
    : parts_(std::move(parts)), committed_size_(committed_size) {}

// The members go in the order Parts describes.
Client::~Client() = default;

std::uint64_t now_seconds() noexcept { return platform::unix_seconds(); }

Result<void> check_members(const mls::Group& group, std::string_view own_handle,
                           BytesView own_public, std::string_view peer_handle,
                           BytesView peer_public) {
  if (group.cipher_suite() != mls::kCipherSuite) return fail(ErrorKind::IdentityMismatch);
  const auto members = group.members();
  if (members.size() != 2) return fail(ErrorKind::IdentityMismatch);
  const bool own = is_member(members[0], own_handle, own_public) ||
                   is_member(members[1], own_handle, own_public);
  const bool peer = is_member(members[0], peer_handle, peer_public) ||
                    is_member(members[1], peer_handle, peer_public);
  if (!own || !peer) return fail(ErrorKind::IdentityMismatch);
  return {};
}

Result<void> Client::fill_storage(mls::Provider& provider,
                                  const std::vector<mls::StorageEntry>& entries,
                                  Duplicates duplicates) {
  auto guard = provider.storage().write();
  if (guard.broken()) return fail(ErrorKind::Poisoned);
  guard.clear();
  for (const auto& [key, value] : entries) {
    if (duplicates == Duplicates::Refuse && guard.contains(key)) {
      guard.clear();
      return fail(ErrorKind::InvalidVault);
    }
    guard.put(key, value);
  }
  return {};
}

Result<void> Client::retain_offered_key_packages(mls::Provider& provider, const Snapshot& s) {
  std::vector<BytesView> offered;
  offered.reserve(s.conversations.size() + 1);
  if (s.current.group_id.empty()) offered.emplace_back(s.current.key_package);
  for (const Conversation& c : s.conversations) {
    if (c.group_id.empty()) offered.emplace_back(c.key_package);
  }
  if (!mls::retain_key_packages(provider, offered, now_seconds())) {
    return fail(ErrorKind::Poisoned);
  }
  return {};
}

Result<void> Client::checkpoint() {
  if (poisoned_) return fail(ErrorKind::Poisoned);
  Snapshot& s = parts_.snapshot;
  const std::uint32_t schema = s.schema;
  upgrade_snapshot(s);
  if (!retain_offered_key_packages(*parts_.provider, s)) {
    poisoned_ = true;
    return fail(ErrorKind::Poisoned);
  }
  std::vector<mls::StorageEntry> committed_storage;
  {
    auto guard = parts_.provider->storage().read();
    if (guard.broken()) {
      poisoned_ = true;
      return fail(ErrorKind::Poisoned);
    }
    committed_storage = std::exchange(s.storage, guard.entries());
  }
  auto json = write_snapshot(s);
  if (!json) {
    poisoned_ = true;
    return fail(json.error());
  }
  if (json->size() > kMaxSnapshotLength) {
    // Nothing is written, and what this checkpoint changed goes back.
    wipe(*json);
    s.storage = std::move(committed_storage);
    s.schema = schema;
    return fail(ErrorKind::CapacityReached);
  }
  const Bytes image = vault::seal_vault(parts_.vault_key, parts_.salt, as_bytes(*json));
  if (auto replaced = vault::replace_vault_file(parts_.vault_path, image); !replaced) {
    wipe(*json);
    poisoned_ = true;
    return fail(replaced.error());
  }
#ifdef TOVIR_CHECK_CHECKPOINTS
  // Builds for testing prove after every write that the vault still opens.
  if (auto openable = check_openable(*json); !openable) {
    std::fprintf(stderr, "checkpoint wrote a vault that does not open: %s\n",
                 openable.error().to_text().c_str());
    std::abort();
  }
#endif
  committed_size_ = json->size();
  return {};
}

Result<void> Client::restore_committed() {
  if (!fill_storage(*parts_.provider, parts_.snapshot.storage, Duplicates::LaterWins)) {
    poisoned_ = true;
    return fail(ErrorKind::Poisoned);
  }
  if (parts_.snapshot.current.group_id.empty()) {
    parts_.group.reset();
    return {};
  }
  auto loaded = mls::Group::load(*parts_.provider, parts_.snapshot.current.group_id);
  if (!loaded || !*loaded) {
    poisoned_ = true;
    return fail(ErrorKind::Poisoned);
  }
  parts_.group = std::move(**loaded);
  return {};
}

}  // namespace tovir
