#include "unlocked/client.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "unlocked/snapshot_json.hpp"
#include "unlocked/snapshot_validation.hpp"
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

Result<void> fill_storage(mls::Provider& provider, const std::vector<mls::StorageEntry>& entries,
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

// The private keys of a key package are kept exactly while the package is on offer: it is the
// key package of a conversation without a group (the identity's first one included) and it has
// not expired. Every other key package record is deleted.
Result<void> retain_offered_key_packages(mls::Provider& provider, const Snapshot& s) {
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

// The state of an unlocked vault built from its plaintext, as opening checks it.
struct Loaded {
  Snapshot snapshot;
  std::unique_ptr<mls::Provider> provider;
  std::optional<mls::Group> group;
  mls::SignatureKeyPair signer;
};

// Steps 4 to 10 of opening: parse, validate, fill the storage, check every group, load the
// current group and the signature key pair.
Result<Loaded> load(std::string_view plaintext) {
  Loaded out;
  auto snapshot = read_snapshot(plaintext);
  if (!snapshot) return fail(ErrorKind::InvalidVault);
  if (!validate_snapshot(*snapshot)) return fail(ErrorKind::InvalidVault);
  out.snapshot = std::move(*snapshot);
  const Snapshot& s = out.snapshot;

  out.provider = std::make_unique<mls::Provider>();
  if (auto filled = fill_storage(*out.provider, s.storage, Duplicates::Refuse,
                                 error(ErrorKind::InvalidVault));
      !filled) {
    return fail(filled.error());
  }

  for (const Conversation& c : s.conversations) {
    if (c.group_id.empty()) continue;
    auto parked = mls::Group::load(*out.provider, c.group_id);
    if (!parked || !*parked) return fail(ErrorKind::InvalidVault);
    if (!check_members(**parked, s.handle, s.own_public, c.peer, c.public_key)) {
      return fail(ErrorKind::IdentityMismatch);
    }
  }

  if (!s.current.group_id.empty()) {
    auto current = mls::Group::load(*out.provider, s.current.group_id);
    if (!current || !*current) return fail(ErrorKind::InvalidVault);
    out.group = std::move(**current);
  }

  auto signer = mls::load_signature_key_pair(*out.provider, s.own_public);
  if (!signer || !*signer) return fail(ErrorKind::InvalidVault);
  out.signer = std::move(**signer);

  if (out.group) {
    if (auto ok = check_members(*out.group, s.handle, s.own_public, s.current.peer,
                                s.current.public_key);
        !ok) {
      return fail(ok.error());
    }
  } else if (!validate_unpaired_fields(s)) {
    return fail(ErrorKind::InvalidVault);
  }
  return out;
}

}  // namespace

Result<void> Client::Parts::take_directory(const std::string& directory) {
  auto taken = vault::lock_directory(directory);
  if (!taken) return fail(taken.error());
  lock = std::move(*taken);
  vault::remove_stale_temporary_files(directory);
  vault_path = platform::join_path(directory, vault::kVaultFileName);
  return {};
}

Client::Client(Parts parts, SecretString committed) noexcept
    : parts_(std::move(parts)), committed_(std::move(committed)) {}

// The members go in the order Parts describes; the committed JSON is wiped by its allocator.
Client::~Client() = default;

Result<void> Client::check_not_poisoned() const {
  if (poisoned_) return fail(ErrorKind::Poisoned);
  return {};
}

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

Result<void> check_openable(std::string_view plaintext) {
  auto loaded = load(plaintext);
  if (!loaded) return fail(loaded.error());
  return {};
}

Result<std::unique_ptr<Client>> open_vault(const std::string& directory,
                                           std::string_view passphrase) {
  Client::Parts parts;
  // 1. The directory lock; released with `parts` on every failure below.
  if (auto taken = parts.take_directory(directory); !taken) return fail(taken.error());

  // 2-3. Read and unseal.
  auto image = vault::read_vault_file(parts.vault_path);
  if (!image) return fail(image.error());
  auto unsealed = vault::unseal_vault(*image, passphrase);
  if (!unsealed) return fail(unsealed.error());
  parts.salt = unsealed->salt;
  parts.vault_key = std::move(unsealed->key);

  // 4-10. The snapshot and the MLS state; the plaintext stays as the committed state.
  SecretString committed(as_text(unsealed->plaintext));
  wipe(unsealed->plaintext);
  auto loaded = load(committed);
  if (!loaded) return fail(loaded.error());
  if (auto retained = retain_offered_key_packages(*loaded->provider, loaded->snapshot);
      !retained) {
    return fail(retained.error());
  }
  parts.snapshot = std::move(loaded->snapshot);
  parts.provider = std::move(loaded->provider);
  parts.group = std::move(loaded->group);
  parts.signer = std::move(loaded->signer);
  return std::make_unique<Client>(std::move(parts), std::move(committed));
}

Result<void> Client::checkpoint() {
  if (poisoned_) return fail(ErrorKind::Poisoned);
  Snapshot& s = parts_.snapshot;
  upgrade_snapshot(s);
  if (!retain_offered_key_packages(*parts_.provider, s)) {
    poisoned_ = true;
    return fail(ErrorKind::Poisoned);
  }
  {
    auto guard = parts_.provider->storage().read();
    if (guard.broken()) {
      poisoned_ = true;
      return fail(ErrorKind::Poisoned);
    }
    s.storage = guard.entries();
  }
  auto json = write_snapshot(s);
  if (!json) {
    poisoned_ = true;
    return fail(json.error());
  }
  if (json->size() > kMaxSnapshotLength) {
    // Nothing is written: the operation is undone as if it had not been asked.
    wipe(*json);
    if (!restore_snapshot()) return fail(ErrorKind::Poisoned);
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
  wipe(committed_);
  committed_ = std::move(*json);
  return {};
}

Result<void> Client::restore_committed() {
  if (auto filled = fill_storage(*parts_.provider, parts_.snapshot.storage,
                                 Duplicates::LaterWins, error(ErrorKind::Poisoned));
      !filled) {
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

Result<void> Client::restore_snapshot() {
  auto snapshot = read_snapshot(committed_);
  if (!snapshot) {
    poisoned_ = true;
    return fail(ErrorKind::Poisoned);
  }
  parts_.snapshot = std::move(*snapshot);
  return restore_committed();
}

}  // namespace tovir
