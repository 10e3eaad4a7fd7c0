#pragma once
// Initialisation of the cryptographic libraries.

namespace tovir::crypto {

/// Initialises libsodium once per process (thread-safe, cheap after the first call). Besides
/// setting up its own state, this selects the fastest implementations for the processor; without
/// it libsodium's portable reference code runs, which is correct but slower. Every module that
/// calls libsodium directly calls this first; OpenSSL initialises itself.
void init_libraries() noexcept;

}  // namespace tovir::crypto
