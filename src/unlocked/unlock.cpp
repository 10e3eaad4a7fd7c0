#include "unlocked/unlock.hpp"

#include <utility>

#include "mls/version.hpp"
#include "platform/fs.hpp"
#include "unlocked/handle.hpp"
#include "unlocked/snapshot_json.hpp"
#include "unlocked/snapshot_validation.hpp"
#include "unlocked/transaction.hpp"
#include "vault/sealing.hpp"
#include "vault/vault_file.hpp"

namespace tovir {

// Builds Clients: the steps that opening and creating share, with access to the Client's parts.
class Unlocking {
 public:
  using Parts = Client::Parts;

  // The state of an unlocked vault built from its plaintext, as opening checks it.
  struct Loaded {
    Snapshot snapshot;
    std::unique_ptr<mls::Provider> provider;
    std::optional<mls::Group> group;
    mls::SignatureKeyPair signer;
  };

  // Takes the vault directory for a vault being opened or created: its lock (the lock's errors
  // are returned), then removes what an interrupted write left behind there, and sets
  // `vault_path`.
  static Result<void> take_directory(Parts& parts, const std::string& directory) {
    auto taken = vault::lock_directory(directory);
    if (!taken) return fail(taken.error());
    parts.lock = std::move(*taken);
    vault::remove_stale_temporary_files(directory);
    parts.vault_path = platform::join_path(directory, vault::kVaultFileName);
    return {};
  }

  // The steps of opening after unsealing: parse, validate, fill the storage, check every group,
  // load the current group and the signature key pair.
  static Result<Loaded> load(std::string_view plaintext) {
    Loaded out;
    auto snapshot = read_snapshot(plaintext);
    if (!snapshot) return fail(ErrorKind::InvalidVault);
    if (!validate_snapshot(*snapshot)) return fail(ErrorKind::InvalidVault);
    out.snapshot = std::move(*snapshot);
    const Snapshot& s = out.snapshot;

    out.provider = std::make_unique<mls::Provider>();
    if (auto filled = Client::fill_storage(*out.provider, s.storage, Client::Duplicates::Refuse);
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

  // Opening's last steps, once the directory is taken and the file unsealed into `plaintext`
  // (wiped here) under the key in `parts`.
  static Result<std::unique_ptr<Client>> open(Parts parts, SecretBytes plaintext) {
    auto loaded = load(as_text(plaintext));
    const std::size_t committed_size = plaintext.size();
    wipe(plaintext);
    if (!loaded) return fail(loaded.error());
    if (auto retained = Client::retain_offered_key_packages(*loaded->provider, loaded->snapshot);
        !retained) {
      return fail(retained.error());
    }
    parts.snapshot = std::move(loaded->snapshot);
    parts.provider = std::move(loaded->provider);
    parts.group = std::move(loaded->group);
    parts.signer = std::move(loaded->signer);
    return std::unique_ptr<Client>(new Client(std::move(parts), committed_size));
  }

  static Result<std::unique_ptr<Client>> create(std::string_view handle,
                                                const std::string& directory,
                                                std::string_view passphrase) {
    if (!valid_handle(handle)) return fail(ErrorKind::InvalidHandle);

    // Whatever fails below releases `parts`: the key material is wiped and the lock freed.
    Parts parts;
    if (auto taken = take_directory(parts, directory); !taken) return fail(taken.error());
    // Whatever stands at the vault's path, a file of any content included, is never overwritten.
    if (platform::path_exists(parts.vault_path)) return fail(ErrorKind::VaultExists);

    parts.salt = vault::new_salt();
    if (auto ok = vault::check_passphrase(passphrase); !ok) return fail(ok.error());
    auto key = vault::derive_vault_key(passphrase, parts.salt);
    if (!key) return fail(key.error());
    parts.vault_key = std::move(*key);

    parts.provider = std::make_unique<mls::Provider>();
    parts.signer = mls::SignatureKeyPair::generate();
    if (!mls::store_signature_key_pair(*parts.provider, parts.signer)) {
      return fail_operation("key package");
    }
    auto key_package =
        mls::create_key_package(*parts.provider, as_bytes(handle), parts.signer, now_seconds());
    if (!key_package) return fail_operation("key package");

    Snapshot& s = parts.snapshot;
    s.protocol = std::string(mls::kProtocolLabel);
    s.handle = std::string(handle);
    s.own_public = to_bytes(parts.signer.public_key());
    s.current.key_package = std::move(*key_package);

    std::unique_ptr<Client> client(new Client(std::move(parts), 0));
    auto tx = Transaction::begin(*client);
    if (!tx) return fail(tx.error());
    if (auto written = tx->commit(); !written) return fail(written.error());
    return client;
  }
};

Result<std::unique_ptr<Client>> open_vault(const std::string& directory,
                                           std::string_view passphrase) {
  Unlocking::Parts parts;
  // The directory lock; released with `parts` on every failure below.
  if (auto taken = Unlocking::take_directory(parts, directory); !taken) {
    return fail(taken.error());
  }
  auto image = vault::read_vault_file(parts.vault_path);
  if (!image) return fail(image.error());
  auto unsealed = vault::unseal_vault(*image, passphrase);
  if (!unsealed) return fail(unsealed.error());
  parts.salt = unsealed->salt;
  parts.vault_key = std::move(unsealed->key);
  return Unlocking::open(std::move(parts), std::move(unsealed->plaintext));
}

Result<std::unique_ptr<Client>> open_vault_with_key(const std::string& directory,
                                                    BytesView vault_key) {
  Unlocking::Parts parts;
  if (auto taken = Unlocking::take_directory(parts, directory); !taken) {
    return fail(taken.error());
  }
  auto image = vault::read_vault_file(parts.vault_path);
  if (!image) return fail(image.error());
  auto salt = vault::read_vault_salt(*image);
  if (!salt) return fail(salt.error());
  auto plaintext = vault::decrypt_vault(*image, vault_key);
  if (!plaintext) return fail(plaintext.error());
  parts.salt = *salt;
  parts.vault_key = SecretBytes(vault_key.begin(), vault_key.end());
  return Unlocking::open(std::move(parts), std::move(*plaintext));
}

Result<std::unique_ptr<Client>> create_vault(std::string_view handle, const std::string& directory,
                                             std::string_view passphrase) {
  return Unlocking::create(handle, directory, passphrase);
}

Result<void> check_openable(std::string_view plaintext) {
  auto loaded = Unlocking::load(plaintext);
  if (!loaded) return fail(loaded.error());
  return {};
}

}  // namespace tovir
