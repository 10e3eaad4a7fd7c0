// Benchmarks of the MLS suite-1 crypto provider:
//  - HPKE single-shot SealBase / OpenBase of a 32-byte and a 1 KiB plaintext (what a Welcome's
//    group secrets and an update path cost);
//  - ExpandWithLabel (the unit of every key schedule and ratchet step);
//  - the floor of protecting an application message: one Ed25519 signature plus one AES-128-GCM
//    seal (BM_Floor_Protect/<bytes>), and of reading one: one verification plus one open
//    (BM_Floor_Unprotect/<bytes>), for 100 and 4000 bytes. Later layers compare their full
//    message path against these. The parts are measured alone beside them as the baseline.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "common/secure.hpp"
#include "mls/cipher_suite.hpp"
#include "mls_floor.hpp"

namespace tovir::mls {
namespace {

using floor::kAadLength;
using floor::kLongMessage;
using floor::kShortMessage;
using floor::kSignLabel;
constexpr std::size_t kSmallPlaintext = 32;
constexpr std::size_t kKiBPlaintext = 1024;

// Benchmarks must not silently measure a failing path.
template <class T>
const T& must(const Expected<T>& value) {
  if (!value) std::abort();
  return *value;
}

struct Fixture {
  HpkeKeyPair recipient = HpkeKeyPair::generate();
  Bytes aad = Bytes(kAadLength, 0xa5);
  Bytes info = Bytes{'b', 'e', 'n', 'c', 'h'};
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_HpkeSealBase(benchmark::State& state) {
  const Fixture& f = fixture();
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x11);
  for (auto _ : state) {
    auto sealed = hpke::seal_base(f.recipient.public_key, f.info, f.aad, plaintext);
    benchmark::DoNotOptimize(must(sealed));
  }
}
BENCHMARK(BM_HpkeSealBase)->Arg(kSmallPlaintext)->Arg(kKiBPlaintext);

void BM_HpkeOpenBase(benchmark::State& state) {
  const Fixture& f = fixture();
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x11);
  const HpkeCiphertext sealed =
      must(hpke::seal_base(f.recipient.public_key, f.info, f.aad, plaintext));
  for (auto _ : state) {
    auto opened = hpke::open_base(sealed.kem_output, f.recipient, f.info, f.aad, sealed.ciphertext);
    benchmark::DoNotOptimize(must(opened));
  }
}
BENCHMARK(BM_HpkeOpenBase)->Arg(kSmallPlaintext)->Arg(kKiBPlaintext);

void BM_ExpandWithLabel(benchmark::State& state) {
  const SecretBytes secret = random_secret(kHashLength);
  const Bytes context(kHashLength, 0x22);
  for (auto _ : state) {
    auto out = expand_with_label(secret, "key", context, kAeadKeyLength);
    benchmark::DoNotOptimize(must(out));
  }
}
BENCHMARK(BM_ExpandWithLabel);

// --- The message floor and its parts -------------------------------------------------------------

using floor::BM_Floor_Protect;
using floor::BM_Floor_Unprotect;
BENCHMARK(BM_Floor_Protect)->Arg(kShortMessage)->Arg(kLongMessage);
BENCHMARK(BM_Floor_Unprotect)->Arg(kShortMessage)->Arg(kLongMessage);

void BM_Part_Sign(benchmark::State& state) {
  const floor::Fixture& f = floor::fixture();
  const Bytes message(static_cast<std::size_t>(state.range(0)), 0x33);
  for (auto _ : state) benchmark::DoNotOptimize(must(sign_with_label(f.signer, kSignLabel, message)));
}
BENCHMARK(BM_Part_Sign)->Arg(kShortMessage)->Arg(kLongMessage);

void BM_Part_Verify(benchmark::State& state) {
  const floor::Fixture& f = floor::fixture();
  const Bytes message(static_cast<std::size_t>(state.range(0)), 0x33);
  const Bytes signature = must(sign_with_label(f.signer, kSignLabel, message));
  for (auto _ : state) {
    const bool valid = verify_with_label(f.signer.public_key(), kSignLabel, message, signature);
    if (!valid) std::abort();
  }
}
BENCHMARK(BM_Part_Verify)->Arg(kShortMessage)->Arg(kLongMessage);

void BM_Part_AeadSeal(benchmark::State& state) {
  const floor::Fixture& f = floor::fixture();
  const Bytes message(static_cast<std::size_t>(state.range(0)), 0x33);
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(aead_seal(f.aead_key, f.aead_nonce, f.aad, message)));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Part_AeadSeal)->Arg(kShortMessage)->Arg(kLongMessage);

void BM_Part_AeadOpen(benchmark::State& state) {
  const floor::Fixture& f = floor::fixture();
  const Bytes message(static_cast<std::size_t>(state.range(0)), 0x33);
  const Bytes ciphertext = must(aead_seal(f.aead_key, f.aead_nonce, f.aad, message));
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(aead_open(f.aead_key, f.aead_nonce, f.aad, ciphertext)));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Part_AeadOpen)->Arg(kShortMessage)->Arg(kLongMessage);

}  // namespace
}  // namespace tovir::mls

BENCHMARK_MAIN();
