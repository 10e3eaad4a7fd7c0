// Messaging through the worker:
//  - `send` and `receive`, request to reply, each beside one bare checkpoint of the very same
//    vault (snapshot JSON, sealing, atomic replacement, timed in-process on a copy of the
//    worker's file right after the request) at about 10 KiB and 4 MiB; the counter `ratio` is
//    worker time over checkpoint time;
//  - messages per second end to end between two workers (send, receive, receipt handed over and
//    received back);
//  - encoding the `pending` reply of 500 frames of 16 KiB, beside nlohmann::json's dump of the
//    same value.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "bench_vaults.hpp"
#include "bench_worker.hpp"
#include "bin/core-worker/protocol.hpp"
#include "lib/snapshot_reader.hpp"
#include "transport/frame.hpp"
#include "transport/payload.hpp"
#include "vault/sealing.hpp"
#include "vault/vault_file.hpp"

namespace {

using namespace tovir;
using namespace tovir::bench;
using Clock = std::chrono::steady_clock;

const std::string kOpen = R"({"op":"open","passphrase":"correct horse battery staple"})";

std::string bytes_json(BytesView b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(b[i]);
  }
  return out + "]";
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Times one checkpoint of the worker's current vault: reads and decrypts the file the worker
// just wrote, then writes the same snapshot again (JSON, seal, replace) into another directory.
class MatchedCheckpoint {
 public:
  MatchedCheckpoint(const std::filesystem::path& vault_dir)
      : file_((vault_dir / "vault.tovir").string()), out_dir_(fresh_dir("matched")) {
    const auto image = *vault::read_vault_file(file_);
    salt_ = *vault::read_vault_salt(image);
    key_ = *vault::derive_vault_key(kPassphrase, salt_);
  }
  ~MatchedCheckpoint() { std::filesystem::remove_all(out_dir_); }

  double time_one() {
    const auto image = *vault::read_vault_file(file_);
    auto plain = *vault::decrypt_vault(image, key_);
    auto snapshot = *read_snapshot(as_text(plain));
    const auto t0 = Clock::now();
    auto json = *write_snapshot(snapshot);
    const Bytes sealed = vault::seal_vault(key_, salt_, as_bytes(json));
    (void)vault::replace_vault_file((out_dir_ / "vault.tovir").string(), sealed);
    return seconds(Clock::now() - t0);
  }

 private:
  std::string file_;
  std::filesystem::path out_dir_;
  vault::Salt salt_{};
  SecretBytes key_;
};

std::size_t target_size(std::int64_t arg) { return arg == 0 ? 9 * 1024 : 3'900'000; }
const char* size_label(std::int64_t arg) { return arg == 0 ? "10 KiB vault" : "4 MiB vault"; }

void BM_Send_Worker(benchmark::State& state) {
  PairedVaults vaults;
  if (state.range(0) != 0) grow_to(*vaults.alice, target_size(state.range(0)));
  vaults.alice.reset();
  WorkerProcess worker(vaults.alice_dir);
  worker.send(kOpen);
  MatchedCheckpoint matched(vaults.alice_dir);
  double worker_total = 0, checkpoint_total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string reply = worker.send(R"({"op":"send","text":"hello there, how are you?"})");
    const double t = seconds(Clock::now() - t0);
    if (reply.rfind("{\"ok\":true", 0) != 0) state.SkipWithError(reply.substr(0, 200).c_str());
    state.SetIterationTime(t);
    worker_total += t;
    checkpoint_total += matched.time_one();
    worker.send(R"({"op":"delete_local_history"})");  // keep the vault at its size
  }
  state.counters["checkpoint_ms"] = checkpoint_total * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = worker_total / checkpoint_total;
  state.counters["vault_bytes"] =
      static_cast<double>(std::filesystem::file_size(vaults.alice_dir / "vault.tovir"));
  state.SetLabel(size_label(state.range(0)));
}
BENCHMARK(BM_Send_Worker)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

void BM_Receive_Worker(benchmark::State& state) {
  PairedVaults vaults;
  if (state.range(0) != 0) grow_to(*vaults.alice, target_size(state.range(0)));
  vaults.alice.reset();
  WorkerProcess worker(vaults.alice_dir);
  worker.send(kOpen);
  MatchedCheckpoint matched(vaults.alice_dir);
  Client& bob = *vaults.bob;
  double worker_total = 0, checkpoint_total = 0;
  for (auto _ : state) {
    SecretString payload;
    transport::write_payload(transport::TextPayload{"hello there, how are you?"}, payload);
    const Bytes frame =
        *bob.group->create_application_message(*bob.provider, bob.signer, as_bytes(payload));
    const std::string request = R"({"op":"receive","frame":)" + bytes_json(frame) + "}";
    const auto t0 = Clock::now();
    const std::string reply = worker.send(request);
    const double t = seconds(Clock::now() - t0);
    if (reply.rfind("{\"ok\":true", 0) != 0) state.SkipWithError(reply.substr(0, 200).c_str());
    state.SetIterationTime(t);
    worker_total += t;
    checkpoint_total += matched.time_one();
    // Hand the receipt over and clear the history, so the vault keeps its size (the seen list
    // grows by one record per frame).
    const auto id_at = reply.find("\"receipt\":[");
    const auto end = reply.find(']', id_at);
    Bytes receipt;
    for (std::size_t i = id_at + 11; i < end;) {
      std::size_t used = 0;
      receipt.push_back(static_cast<std::uint8_t>(std::stoul(reply.substr(i, 4), &used)));
      i += used + 1;
    }
    worker.send(R"({"op":"receipt_handed","id":")" + transport::frame_id(receipt) + "\"}");
    worker.send(R"({"op":"delete_local_history"})");
  }
  state.counters["checkpoint_ms"] = checkpoint_total * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = worker_total / checkpoint_total;
  state.SetLabel(size_label(state.range(0)));
}
BENCHMARK(BM_Receive_Worker)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

std::string field(const std::string& reply, const std::string& name) {
  const auto at = reply.find("\"" + name + "\":");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 3;
  if (reply[start] == '[') return reply.substr(start, reply.find(']', start) - start + 1);
  if (reply[start] == '"') return reply.substr(start + 1, reply.find('"', start + 1) - start - 1);
  return {};
}

void BM_EndToEnd_TwoWorkers(benchmark::State& state) {
  PairedVaults vaults;
  vaults.alice.reset();
  vaults.bob.reset();
  WorkerProcess alice(vaults.alice_dir);
  WorkerProcess bob(vaults.bob_dir);
  alice.send(kOpen);
  bob.send(kOpen);
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string frame = field(alice.send(R"({"op":"send","text":"ping pong"})"), "frame");
    const std::string event = bob.send(R"({"op":"receive","frame":)" + frame + "}");
    const std::string receipt = field(event, "receipt");
    const std::string pending = bob.send(R"({"op":"pending"})");
    bob.send(R"({"op":"receipt_handed","id":")" + field(pending, "id") + "\"}");
    const std::string delivered = alice.send(R"({"op":"receive","frame":)" + receipt + "}");
    if (delivered.find("\"delivered\"") == std::string::npos) state.SkipWithError("no receipt");
    if (++n % 200 == 0) {
      state.PauseTiming();
      alice.send(R"({"op":"delete_local_history"})");
      bob.send(R"({"op":"delete_local_history"})");
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EndToEnd_TwoWorkers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(400);

// The `pending` reply: 500 outbox entries of 16 KiB frames.
json::Value pending_value() {
  json::Value::Array entries;
  for (int i = 0; i < 500; ++i) {
    Bytes frame(16384);
    for (std::size_t j = 0; j < frame.size(); ++j) frame[j] = static_cast<std::uint8_t>(j * 31 + i);
    json::Value e = json::Value::object();
    e.set("frame", json::Value::bytes(std::move(frame)));
    e.set("id", json::Value::string(std::string(64, 'f')));
    e.set("receipt", json::Value::boolean(false));
    entries.push_back(std::move(e));
  }
  json::Value v = json::Value::object();
  v.set("entries", json::Value::array(std::move(entries)));
  return v;
}

void BM_EncodePending_500x16KiB_Ours(benchmark::State& state) {
  const json::Value value = pending_value();
  std::size_t size = 0;
  for (auto _ : state) {
    SecretString line = worker::encode_success(value);
    size = line.size();
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}
BENCHMARK(BM_EncodePending_500x16KiB_Ours)->Unit(benchmark::kMillisecond);

void BM_EncodePending_500x16KiB_Nlohmann(benchmark::State& state) {
  nlohmann::json entries = nlohmann::json::array();
  for (int i = 0; i < 500; ++i) {
    std::vector<std::uint8_t> frame(16384);
    for (std::size_t j = 0; j < frame.size(); ++j) frame[j] = static_cast<std::uint8_t>(j * 31 + i);
    entries.push_back({{"frame", frame}, {"id", std::string(64, 'f')}, {"receipt", false}});
  }
  const nlohmann::json value = {{"ok", true}, {"value", {{"entries", entries}}}};
  std::size_t size = 0;
  for (auto _ : state) {
    std::string line = value.dump();
    size = line.size();
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}
BENCHMARK(BM_EncodePending_500x16KiB_Nlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
