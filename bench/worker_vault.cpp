// Unlocking and reading a vault through the worker:
//  - `open` of a vault of about 4 MiB, request to reply, beside a bare Argon2id derivation with
//    the vault's parameters: what reading, unsealing, validation and MLS loading add to the KDF;
//    the worker's peak resident memory after the opens is reported as a counter (MiB);
//  - `create` of a new identity, request to reply;
//  - `status` on a full vault (32 conversations of 500 entries).

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <fstream>

#include "bench_vaults.hpp"
#include "bench_worker.hpp"
#include "unlocked/snapshot_json.hpp"
#include "unlocked/snapshot_validation.hpp"
#include "vault/sealing.hpp"
#include "vault/vault_file.hpp"
#include "vault/vault_key.hpp"

namespace {

using namespace tovir;
using namespace tovir::bench;

const std::string kLock = R"({"op":"lock"})";

// Peak resident set of a process, in MiB.
double peak_rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// alice paired with bob, 31 parked conversations of 500 entries, about 4 MiB of JSON.
struct FullVault {
  PairedVaults vaults;
  FullVault() {
    {
      Transaction tx = must(Transaction::begin(*vaults.alice));
      for (int i = 0; i < 500; ++i) {
        tx.current().history.push_back(
            {std::string(64, 'b'), i % 2 == 0, SecretString(100, 'y'), true, false});
      }
      must(tx.commit());
    }
    grow_to(*vaults.alice, 4'000'000);
    vaults.alice.reset();  // unlock the directory for the worker
  }
};

FullVault& full_vault() {
  static FullVault v;
  return v;
}

// Argon2id's 32 MiB are mapped afresh by every derivation, and on this kind of machine the cost
// of faulting them in varies between runs by a factor of two. So each iteration times one open
// through the worker and one bare derivation in this process, back to back, and the counter
// `ratio` compares the sums.
void BM_Open_4MiB_Worker_vs_Argon2id(benchmark::State& state) {
  WorkerProcess worker(full_vault().vaults.alice_dir);
  const std::string passphrase(kPassphrase);
  std::uint8_t key[32];
  std::uint8_t salt[16] = {};
  double open_total = 0, kdf_total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string reply = worker.send(kOpenRequest);
    const auto t1 = std::chrono::steady_clock::now();
    if (reply.rfind("{\"ok\":true", 0) != 0) state.SkipWithError(reply.substr(0, 200).c_str());
    if (crypto_pwhash(key, sizeof key, passphrase.data(), passphrase.size(), salt,
                      vault::kKdfPasses, vault::kKdfMemoryBytes,
                      crypto_pwhash_ALG_ARGON2ID13) != 0) {
      state.SkipWithError("crypto_pwhash failed");
    }
    const auto t2 = std::chrono::steady_clock::now();
    worker.send(kLock);
    const double open_s = std::chrono::duration<double>(t1 - t0).count();
    open_total += open_s;
    kdf_total += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(open_s);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["argon2id_ms"] = kdf_total * 1000 / n;
  state.counters["ratio"] = open_total / kdf_total;
  state.counters["peak_rss_MiB"] = peak_rss_mib(worker.pid());
  state.counters["vault_bytes"] = static_cast<double>(
      std::filesystem::file_size(full_vault().vaults.alice_dir / "vault.tovir"));
}
BENCHMARK(BM_Open_4MiB_Worker_vs_Argon2id)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(30);

// What opening adds to the key derivation, in-process and without the derivation's page-fault
// noise: the same steps as `open` after the key is known (read, unseal, parse, validate, fill the
// MLS storage, load the group and the signature key).
void BM_Open_4MiB_StepsAfterKdf(benchmark::State& state) {
  const auto dir = full_vault().vaults.alice_dir;
  const std::string path = (dir / "vault.tovir").string();
  const auto first = *vault::read_vault_file(path);
  const auto salt = *vault::read_vault_salt(first);
  const auto key = *vault::derive_vault_key(kPassphrase, salt);
  for (auto _ : state) {
    const auto image = vault::read_vault_file(path);
    auto plain = vault::decrypt_vault(*image, key);
    auto snapshot = read_snapshot(as_text(*plain));
    wipe(*plain);
    if (!snapshot || !validate_snapshot(*snapshot)) state.SkipWithError("invalid snapshot");
    mls::Provider provider;
    {
      auto guard = provider.storage().write();
      for (const auto& [k, v] : snapshot->storage) guard.put(k, v);
    }
    auto group = mls::Group::load(provider, snapshot->current.group_id);
    auto signer = mls::load_signature_key_pair(provider, snapshot->own_public);
    if (!group || !*group || !signer || !*signer) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(group);
  }
}
BENCHMARK(BM_Open_4MiB_StepsAfterKdf)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Create_Worker(benchmark::State& state) {
  const auto root = fresh_dir("create");
  const RemovedAtEnd cleanup{root};
  WorkerProcess worker(root / "vault");
  for (auto _ : state) {
    const std::string reply = worker.send(
        R"({"op":"create","handle":"alice","passphrase":"correct horse battery staple"})");
    state.PauseTiming();
    if (reply.rfind("{\"ok\":true", 0) != 0) state.SkipWithError(reply.substr(0, 200).c_str());
    worker.send(kLock);
    std::filesystem::remove(root / "vault" / "vault.tovir");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Create_Worker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_Status_FullVault_Worker(benchmark::State& state) {
  WorkerProcess worker(full_vault().vaults.alice_dir);
  worker.send(kOpenRequest);
  for (auto _ : state) {
    benchmark::DoNotOptimize(worker.send(R"({"op":"status"})"));
  }
  worker.send(kLock);
}
BENCHMARK(BM_Status_FullVault_Worker)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
