#include "pairing/identity.hpp"

#include "mls/version.hpp"
#include "platform/fs.hpp"
#include "unlocked/handle.hpp"
#include "unlocked/transaction.hpp"
#include "vault/vault_file.hpp"

namespace tovir::pairing {

Result<std::unique_ptr<Client>> create_identity(std::string_view handle,
                                                const std::string& directory,
                                                std::string_view passphrase) {
  if (!valid_handle(handle)) return fail(ErrorKind::InvalidHandle);

  // Whatever fails below releases `parts`: the key material is wiped and the lock freed.
  Client::Parts parts;
  if (auto taken = parts.take_directory(directory); !taken) return fail(taken.error());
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

  auto client = std::make_unique<Client>(std::move(parts), SecretString());
  auto tx = Transaction::begin(*client);
  if (!tx) return fail(tx.error());
  if (auto written = tx->commit(); !written) return fail(written.error());
  return client;
}

}  // namespace tovir::pairing
