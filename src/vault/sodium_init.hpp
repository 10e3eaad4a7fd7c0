#pragma once
// One-time initialisation of libsodium for the vault's primitives.

namespace tovir::vault {

/// Initialises libsodium once per process (thread-safe, cheap after the first call). Besides
/// setting up its random source, this selects the fastest Argon2 and ChaCha20 implementations for
/// the processor; without it the portable reference code runs, which is correct but slower.
void init_sodium() noexcept;

}  // namespace tovir::vault
