#include "pairing/identity.hpp"

#include "unlocked/handle.hpp"
#include "mls/version.hpp"
#include "platform/fs.hpp"
#include "vault/vault_file.hpp"

namespace tovir::pairing {

Result<std::unique_ptr<Client>> create_identity(std::string_view handle, const std::string& directory,
                                       std::string_view passphrase) {
  if (!valid_handle(handle)) return fail(ErrorKind::InvalidHandle);

  auto client = std::make_unique<Client>();
  auto lock = vault::lock_directory(directory);
  if (!lock) return fail(lock.error());
  client->lock_file = std::move(*lock);
  client->vault_path = platform::join_path(directory, vault::kVaultFileName);
  // Whatever stands at the vault's path, a file of any content included, is never overwritten.
  if (platform::path_exists(client->vault_path)) return fail(ErrorKind::VaultExists);

  client->salt = vault::new_salt();
  if (auto ok = vault::check_passphrase(passphrase); !ok) return fail(ok.error());
  auto key = vault::derive_vault_key(passphrase, client->salt);
  if (!key) return fail(key.error());
  client->vault_key = std::move(*key);

  client->provider = std::make_unique<mls::Provider>();
  client->signer = mls::SignatureKeyPair::generate();
  if (!mls::store_signature_key_pair(*client->provider, client->signer)) {
    return fail_operation("key package");
  }
  auto key_package = mls::create_key_package(*client->provider, as_bytes(handle), client->signer,
                                             now_seconds());
  if (!key_package) return fail_operation("key package");

  Snapshot& s = client->snapshot;
  s.protocol = std::string(mls::kProtocolLabel);
  s.handle = std::string(handle);
  s.own_public = to_bytes(client->signer.public_key());
  s.key_package = std::move(*key_package);

  if (auto written = checkpoint(*client); !written) return fail(written.error());
  return client;
}

}  // namespace tovir::pairing
