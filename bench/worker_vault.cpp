// Unlocking and reading a vault through the worker:
//  - `open` of a vault of about 4 MiB, request to reply, beside a bare Argon2id derivation with
//    the vault's parameters: what reading, unsealing, validation and MLS loading add to the KDF;
//    the worker's peak resident memory after the opens is reported as a counter (MiB);
//  - `create` of a new identity, request to reply;
//  - `status` on a full vault (32 conversations of 500 entries).

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <fstream>

#include "bench_vaults.hpp"
#include "bench_worker.hpp"
#include "vault/vault_key.hpp"

namespace {

using namespace tovir;
using namespace tovir::bench;

const std::string kOpen = R"({"op":"open","passphrase":"correct horse battery staple"})";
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
    for (int i = 0; i < 500; ++i) {
      vaults.alice->snapshot.history.push_back(
          {std::string(64, 'b'), i % 2 == 0, SecretString(100, 'y'), true, false});
    }
    grow_to(*vaults.alice, 4'000'000);
    vaults.alice.reset();  // unlock the directory for the worker
  }
};

FullVault& full_vault() {
  static FullVault v;
  return v;
}

void BM_Open_4MiB_Worker(benchmark::State& state) {
  WorkerProcess worker(full_vault().vaults.alice_dir);
  for (auto _ : state) {
    const std::string reply = worker.send(kOpen);
    if (reply.rfind("{\"ok\":true", 0) != 0) state.SkipWithError(reply.substr(0, 200).c_str());
    state.PauseTiming();
    worker.send(kLock);
    state.ResumeTiming();
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib(worker.pid());
  state.counters["vault_bytes"] = static_cast<double>(
      std::filesystem::file_size(full_vault().vaults.alice_dir / "vault.tovir"));
}
BENCHMARK(BM_Open_4MiB_Worker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_Argon2id_Bare(benchmark::State& state) {
  std::uint8_t key[32];
  std::uint8_t salt[16] = {};
  const std::string passphrase(kPassphrase);
  for (auto _ : state) {
    if (crypto_pwhash(key, sizeof key, passphrase.data(), passphrase.size(), salt,
                      vault::kKdfPasses, vault::kKdfMemoryBytes,
                      crypto_pwhash_ALG_ARGON2ID13) != 0) {
      state.SkipWithError("crypto_pwhash failed");
    }
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Argon2id_Bare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_Create_Worker(benchmark::State& state) {
  const auto root = fresh_dir("create");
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
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_Create_Worker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_Status_FullVault_Worker(benchmark::State& state) {
  WorkerProcess worker(full_vault().vaults.alice_dir);
  worker.send(kOpen);
  for (auto _ : state) {
    benchmark::DoNotOptimize(worker.send(R"({"op":"status"})"));
  }
  worker.send(kLock);
}
BENCHMARK(BM_Status_FullVault_Worker)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
