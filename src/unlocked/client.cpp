#include "unlocked/client.hpp"

#include "unlocked/snapshot_reader.hpp"
#include "unlocked/snapshot_validation.hpp"
#include "unlocked/snapshot_writer.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "vault/sealing.hpp"
#include "vault/vault_file.hpp"

namespace tovir {

namespace {

bool is_member(const mls::Member& member, std::string_view handle, BytesView public_key) {
  const Bytes* identity = member.credential.basic_identity();
  return identity != nullptr && equal(*identity, as_bytes(handle)) &&
         equal(member.signature_key, public_key);
}

// Fills the provider's storage from the snapshot's list. Duplicate keys are refused (when
// opening) or resolved in favour of the later pair (when rolling back).
enum class Duplicates { Refuse, LaterWins };

Result<void> fill_storage(mls::Provider& provider, const std::vector<StorageEntry>& entries,
                    Duplicates duplicates, CoreError duplicate_error) {
  auto guard = provider.storage().write();
  if (guard.broken()) return fail(ErrorKind::Poisoned);
  guard.clear();
  for (const auto& [key, value] : entries) {
    if (duplicates == Duplicates::Refuse && guard.contains(key)) {
      guard.clear();
      return fail(duplicate_error);
    }
    guard.put(key, value);
  }
  return {};
}

}  // namespace

Client::~Client() {
  provider.reset();
  signer = mls::SignatureKeyPair();
  group.reset();
  snapshot = Snapshot();
  vault_path.clear();
  lock_file.release();
  wipe(vault_key);
}

std::uint64_t now_seconds() noexcept { return platform::unix_seconds(); }

Result<void> check_members(const mls::Group& group, std::string_view own_handle, BytesView own_public,
                     std::string_view peer_handle, BytesView peer_public) {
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

Result<std::unique_ptr<Client>> open_vault(const std::string& directory, std::string_view passphrase) {
  auto client = std::make_unique<Client>();
  // 1. The directory lock; released with `client` on every failure below.
  auto lock = vault::lock_directory(directory);
  if (!lock) return fail(lock.error());
  client->lock_file = std::move(*lock);
  client->vault_path = platform::join_path(directory, vault::kVaultFileName);

  // 2-3. Read and unseal.
  auto image = vault::read_vault_file(client->vault_path);
  if (!image) return fail(image.error());
  auto unsealed = vault::unseal_vault(*image, passphrase);
  if (!unsealed) return fail(unsealed.error());
  client->salt = unsealed->salt;
  client->vault_key = std::move(unsealed->key);

  // 4-5. Parse and validate; the plaintext is wiped when `unsealed` goes out of scope.
  auto snapshot = read_snapshot(as_text(unsealed->plaintext));
  wipe(unsealed->plaintext);
  if (!snapshot) return fail(ErrorKind::InvalidVault);
  if (!validate_snapshot(*snapshot)) return fail(ErrorKind::InvalidVault);
  client->snapshot = std::move(*snapshot);
  Snapshot& s = client->snapshot;

  // 6. The MLS storage, from the stored pairs.
  client->provider = std::make_unique<mls::Provider>();
  if (auto filled = fill_storage(*client->provider, s.storage, Duplicates::Refuse,
                                 error(ErrorKind::InvalidVault));
      !filled) {
    return fail(filled.error());
  }

  // 7. The groups of the parked conversations.
  for (const Conversation& c : s.conversations) {
    if (c.group_id.empty()) continue;
    auto parked = mls::Group::load(*client->provider, c.group_id);
    if (!parked || !*parked) return fail(ErrorKind::InvalidVault);
    if (!check_members(**parked, s.handle, s.own_public, c.peer, c.public_key)) {
      return fail(ErrorKind::IdentityMismatch);
    }
  }

  // 8. The current group.
  if (!s.group_id.empty()) {
    auto current = mls::Group::load(*client->provider, s.group_id);
    if (!current || !*current) return fail(ErrorKind::InvalidVault);
    client->group = std::move(**current);
  }

  // 9. The signature key pair.
  auto signer = mls::load_signature_key_pair(*client->provider, s.own_public);
  if (!signer || !*signer) return fail(ErrorKind::InvalidVault);
  client->signer = std::move(**signer);

  // 10. The current conversation's members, or the fields of an unpaired one.
  if (client->group) {
    if (auto ok = check_members(*client->group, s.handle, s.own_public, s.peer_handle,
                                s.peer_public);
        !ok) {
      return fail(ok.error());
    }
  } else if (!validate_unpaired_fields(s)) {
    return fail(ErrorKind::InvalidVault);
  }
  return client;
}

Result<void> checkpoint(Client& client) {
  if (client.poisoned) return fail(ErrorKind::Poisoned);
  Snapshot& s = client.snapshot;
  s.schema = kSnapshotSchema;
  {
    auto guard = client.provider->storage().read();
    if (guard.broken()) {
      client.poisoned = true;
      return fail(ErrorKind::Poisoned);
    }
    std::vector<StorageEntry> pairs;
    auto entries = guard.entries();
    pairs.reserve(entries.size());
    for (auto& e : entries) pairs.emplace_back(std::move(e.key), std::move(e.value));
    s.storage = std::move(pairs);
  }
  auto json = write_snapshot(s);
  if (!json) {
    client.poisoned = true;
    return fail_operation("vault serialization");
  }
  Result<void> result;
  if (json->size() > kMaxSnapshotLength) {
    result = fail(ErrorKind::CapacityReached);
  } else {
    const Bytes image = vault::seal_vault(client.vault_key, client.salt, as_bytes(*json));
    result = vault::replace_vault_file(client.vault_path, image);
  }
  wipe(*json);
  if (!result) client.poisoned = true;
  return result;
}

Result<void> restore_committed(Client& client) {
  if (auto filled = fill_storage(*client.provider, client.snapshot.storage,
                                 Duplicates::LaterWins, error(ErrorKind::Poisoned));
      !filled) {
    client.poisoned = true;
    return fail(ErrorKind::Poisoned);
  }
  if (client.snapshot.group_id.empty()) {
    client.group.reset();
    return {};
  }
  auto loaded = mls::Group::load(*client.provider, client.snapshot.group_id);
  if (!loaded || !*loaded) {
    client.poisoned = true;
    return fail(ErrorKind::Poisoned);
  }
  client.group = std::move(**loaded);
  return {};
}

CoreError roll_back(Client& client, CoreError step_error) {
  if (!restore_committed(client)) return error(ErrorKind::Poisoned);
  return step_error;
}

}  // namespace tovir
