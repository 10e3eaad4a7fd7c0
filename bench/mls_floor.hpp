#pragma once
// The floor of an application message, shared by the MLS benchmark programs so that each run
// carries its own baseline: protecting one costs at least one Ed25519 signature plus one
// AES-128-GCM seal (BM_Floor_Protect/<bytes>), reading one at least one verification plus one
// open (BM_Floor_Unprotect/<bytes>). A program registers them with BENCHMARK(BM_Floor_...).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string_view>

#include "common/secure.hpp"
#include "mls/cipher_suite.hpp"

namespace tovir::mls::floor {

inline constexpr std::string_view kSignLabel = "FramedContentTBS";
inline constexpr std::size_t kShortMessage = 100;
inline constexpr std::size_t kLongMessage = 4000;
inline constexpr std::size_t kAadLength = 32;

struct Fixture {
  SignatureKeyPair signer = SignatureKeyPair::generate();
  SecretBytes aead_key = random_secret(kAeadKeyLength);
  SecretBytes aead_nonce = random_secret(kAeadNonceLength);
  Bytes aad = Bytes(kAadLength, 0xa5);
};

inline const Fixture& fixture() {
  static const Fixture f;
  return f;
}

inline void BM_Floor_Protect(benchmark::State& state) {
  const Fixture& f = fixture();
  const Bytes message(static_cast<std::size_t>(state.range(0)), 0x33);
  for (auto _ : state) {
    auto signature = sign_with_label(f.signer, kSignLabel, message);
    auto ciphertext = aead_seal(f.aead_key, f.aead_nonce, f.aad, message);
    if (!signature || !ciphertext) std::abort();  // never measure a failing path
    benchmark::DoNotOptimize(signature);
    benchmark::DoNotOptimize(ciphertext);
  }
}

inline void BM_Floor_Unprotect(benchmark::State& state) {
  const Fixture& f = fixture();
  const Bytes message(static_cast<std::size_t>(state.range(0)), 0x33);
  const auto signature = sign_with_label(f.signer, kSignLabel, message);
  const auto ciphertext = aead_seal(f.aead_key, f.aead_nonce, f.aad, message);
  if (!signature || !ciphertext) std::abort();
  for (auto _ : state) {
    const bool valid = verify_with_label(f.signer.public_key(), kSignLabel, message, *signature);
    auto plaintext = aead_open(f.aead_key, f.aead_nonce, f.aad, *ciphertext);
    if (!valid || !plaintext) std::abort();
    benchmark::DoNotOptimize(plaintext);
  }
}

}  // namespace tovir::mls::floor
