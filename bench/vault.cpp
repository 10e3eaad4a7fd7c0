// Vault benchmarks, each beside its baseline in the same run:
//  - the checkpoint path without MLS (snapshot JSON, sealing, atomic replacement) against
//    writing the same number of bytes to a temporary file, fsync and rename (and the same plus
//    the directory sync that makes the rename durable);
//  - reading and validating a 4 MiB snapshot, against a general-purpose JSON parser;
//  - the vault key derivation against a bare crypto_pwhash call.
// Files go to a private directory under $TMPDIR (or /tmp), removed at the end.

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "unlocked/snapshot.hpp"
#include "unlocked/snapshot_json.hpp"
#include "unlocked/snapshot_validation.hpp"
#include "mls/version.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "vault/sealing.hpp"
#include "vault/vault_file.hpp"
#include "vault/vault_key.hpp"

namespace tovir {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
// Benchmark sizes of the snapshot JSON; the largest stays just below the 4 MiB cap.
constexpr std::size_t kSmall = 10 * kKiB;
constexpr std::size_t kMedium = 1 * kMiB;
constexpr std::size_t kLarge = 4 * kMiB - 64 * kKiB;
constexpr std::size_t kStorageValueLength = 1024;

class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovir-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

const BenchDir& bench_dir() {
  static const BenchDir dir;
  return dir;
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  platform::random_bytes(b);
  return b;
}

// A valid snapshot shaped like a busy vault: a paired current conversation with a history,
// parked conversations, and MLS storage (random bytes, as key material is) filling it up to
// about `target` bytes of JSON.
Snapshot make_snapshot(std::size_t target) {
  Snapshot s;
  s.protocol = std::string(mls::kProtocolLabel);
  s.handle = "alice#1234";
  s.current.peer = "bob";
  s.own_public = random_bytes(32);
  s.current.public_key = random_bytes(32);
  s.current.verified = true;
  s.current.group_id = random_bytes(32);
  s.current.key_package = random_bytes(300);
  s.recovery_seed = SecretString(64, 'a');
  const std::size_t history = std::min<std::size_t>(kMaxHistoryEntries, target / (8 * kKiB) + 2);
  for (std::size_t i = 0; i < history; ++i) {
    HistoryEntry e;
    e.id = std::string(64, 'f');
    e.own = i % 2 == 0;
    e.text = SecretString("A message of ordinary length, with \"quotes\" and a line\nbreak.");
    e.delivered = true;
    s.current.history.push_back(std::move(e));
  }
  for (int i = 0; i < 3; ++i) {
    Conversation c;
    c.peer = "peer_" + std::to_string(i);
    c.public_key = random_bytes(32);
    c.verified = true;
    c.group_id = random_bytes(32);
    c.key_package = random_bytes(300);
    s.conversations.push_back(std::move(c));
  }
  // Storage pairs until the JSON reaches the target: about 3.6 characters per random byte.
  for (;;) {
    const std::size_t length = write_snapshot(s)->size();
    if (length >= target) break;
    const std::size_t missing = target - length;
    const std::size_t value =
        std::min(kStorageValueLength, std::max<std::size_t>(1, missing * 10 / 36));
    s.storage.push_back({random_bytes(40), SecretBytes(value, 0xa5)});
    platform::random_bytes(s.storage.back().value);
  }
  return s;
}

const Snapshot& snapshot_of(std::size_t target) {
  static const Snapshot small = make_snapshot(kSmall);
  static const Snapshot medium = make_snapshot(kMedium);
  static const Snapshot large = make_snapshot(kLarge);
  return target == kSmall ? small : target == kMedium ? medium : large;
}

SecretBytes bench_key() {
  SecretBytes key(vault::kKeyLength);
  platform::random_bytes(key);
  return key;
}

// snapshot JSON -> seal -> temporary file -> fsync -> rename -> directory fsync.
void BM_Checkpoint(benchmark::State& state) {
  const Snapshot& snapshot = snapshot_of(static_cast<std::size_t>(state.range(0)));
  const SecretBytes key = bench_key();
  const vault::Salt salt = vault::new_salt();
  const std::string path = bench_dir().file("vault.tovir");
  std::size_t written = 0;
  for (auto _ : state) {
    auto json = write_snapshot(snapshot);
    if (!json || json->size() > kMaxSnapshotLength) {
      state.SkipWithError("snapshot too large");
      break;
    }
    const Bytes image = vault::seal_vault(key, salt, as_bytes(*json));
    if (!vault::replace_vault_file(path, image)) {
      state.SkipWithError("replace failed");
      break;
    }
    written = image.size();
  }
  state.counters["file_bytes"] = static_cast<double>(written);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
}

// The baseline: the same number of bytes, already prepared, written to a new temporary file,
// synced and renamed over the target. With range(1) set, the directory is synced as well.
void BM_RawReplace(benchmark::State& state) {
  const Snapshot& snapshot = snapshot_of(static_cast<std::size_t>(state.range(0)));
  const bool sync_directory = state.range(1) != 0;
  const std::size_t length =
      write_snapshot(snapshot)->size() + vault::kHeaderLength + vault::kTagLength;
  const Bytes image = random_bytes(length);
  const std::string path = bench_dir().file("raw.target");
  const std::string temp = bench_dir().file(".raw-temp");
  auto directory = platform::open_directory(std::filesystem::path(path).parent_path().string());
  for (auto _ : state) {
    auto file = platform::create_exclusive(temp);
    if (!file || !platform::write_to_file(*file, image) || !platform::sync_file(*file)) {
      state.SkipWithError("write failed");
      break;
    }
    file->close();
    if (!platform::rename_replace(temp, path) ||
        (sync_directory && !platform::sync_directory(*directory))) {
      state.SkipWithError("rename failed");
      break;
    }
  }
  state.counters["file_bytes"] = static_cast<double>(length);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

// The CPU part of a checkpoint alone (JSON and sealing, no file), to show where time goes.
void BM_CheckpointCpu(benchmark::State& state) {
  const Snapshot& snapshot = snapshot_of(static_cast<std::size_t>(state.range(0)));
  const SecretBytes key = bench_key();
  const vault::Salt salt = vault::new_salt();
  std::size_t length = 0;
  for (auto _ : state) {
    auto json = write_snapshot(snapshot);
    const Bytes image = vault::seal_vault(key, salt, as_bytes(*json));
    benchmark::DoNotOptimize(image.data());
    length = json->size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

// The two CPU steps of a checkpoint on their own.
void BM_WriteSnapshot(benchmark::State& state) {
  const Snapshot& snapshot = snapshot_of(static_cast<std::size_t>(state.range(0)));
  std::size_t length = 0;
  for (auto _ : state) {
    auto json = write_snapshot(snapshot);
    benchmark::DoNotOptimize(json->data());
    length = json->size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

void BM_SealVault(benchmark::State& state) {
  const SecretString json = *write_snapshot(snapshot_of(static_cast<std::size_t>(state.range(0))));
  const SecretBytes key = bench_key();
  const vault::Salt salt = vault::new_salt();
  for (auto _ : state) {
    const Bytes image = vault::seal_vault(key, salt, as_bytes(json));
    benchmark::DoNotOptimize(image.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

void BM_ReadAndValidateSnapshot(benchmark::State& state) {
  const SecretString json = *write_snapshot(snapshot_of(kLarge));
  for (auto _ : state) {
    auto snapshot = read_snapshot(json);
    if (!snapshot || !validate_snapshot(*snapshot)) {
      state.SkipWithError("snapshot refused");
      break;
    }
    benchmark::DoNotOptimize(snapshot->storage.data());
  }
  state.counters["json_bytes"] = static_cast<double>(json.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

// Baseline: a general-purpose DOM parser on the same document (no validation, no typed
// records).
void BM_ParseSnapshotWithNlohmann(benchmark::State& state) {
  const SecretString json = *write_snapshot(snapshot_of(kLarge));
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(json.begin(), json.end());
    benchmark::DoNotOptimize(doc.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

constexpr std::string_view kBenchPassphrase = "a passphrase for the benchmark";

void BM_DeriveVaultKey(benchmark::State& state) {
  const vault::Salt salt = vault::new_salt();
  for (auto _ : state) {
    auto key = vault::derive_vault_key(kBenchPassphrase, salt);
    if (!key) {
      state.SkipWithError("derivation failed");
      break;
    }
    benchmark::DoNotOptimize(key->data());
  }
}

void BM_BareCryptoPwhash(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  const vault::Salt salt = vault::new_salt();
  unsigned char key[vault::kKeyLength];
  for (auto _ : state) {
    if (crypto_pwhash(key, sizeof key, kBenchPassphrase.data(), kBenchPassphrase.size(),
                      salt.data(), vault::kKdfPasses, vault::kKdfMemoryBytes,
                      crypto_pwhash_ALG_ARGON2ID13) != 0) {
      state.SkipWithError("derivation failed");
      break;
    }
    benchmark::DoNotOptimize(key);
  }
  sodium_memzero(key, sizeof key);
}

// The file benchmarks wait on the disk; real time sizes their runs and is what they compare.
BENCHMARK(BM_Checkpoint)
    ->Arg(kSmall)
    ->Arg(kMedium)
    ->Arg(kLarge)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RawReplace)
    ->ArgsProduct({{kSmall, kMedium, kLarge}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CheckpointCpu)->Arg(kSmall)->Arg(kMedium)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteSnapshot)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealVault)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndValidateSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSnapshotWithNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeriveVaultKey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCryptoPwhash)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovir

BENCHMARK_MAIN();
