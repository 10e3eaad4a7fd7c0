#pragma once
// Creating a new identity and the vault that holds it.

#include <memory>
#include <string>
#include <string_view>

#include "unlocked/client.hpp"

namespace tovir::pairing {

/// Creates the identity `handle` with a new vault in `directory` sealed under `passphrase`: a new
/// Ed25519 signature key pair, the identity's first key package, and a first checkpoint. Checks in
/// order: the handle (InvalidHandle), the directory lock (its errors), an existing vault.tovir
/// (VaultExists), the passphrase (InvalidPassphrase), key derivation (Operation "vault key
/// derivation"), the key package (Operation "key package"), the checkpoint (its errors). On
/// failure the lock is released and all key material is wiped.
[[nodiscard]] Result<std::unique_ptr<Client>> create_identity(std::string_view handle, const std::string& directory,
                                       std::string_view passphrase);

}  // namespace tovir::pairing
