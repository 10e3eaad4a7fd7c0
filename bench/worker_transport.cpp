// Messaging through the worker:
//  - `send` and `receive`, request to reply, beside one bare checkpoint of the same vault
//    (in-process: storage dump, snapshot JSON, sealing, atomic replacement) at about 10 KiB and
//    4 MiB, and with the worker's own records of all 32 conversations at their budget (about
//    1 MiB: 100 records of received frames each, 8 of them with their receipt frame, and a
//    saved Welcome);
//  - messages per second end to end between two workers (send, receive, receipt handed over and
//    received back).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <vector>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_vaults.hpp"
#include "bench_worker.hpp"
#include "kept_heap.hpp"
#include "transport/frame.hpp"
#include "transport/payload.hpp"

namespace {

using namespace tovir;

using namespace tovir::bench;
using Clock = std::chrono::steady_clock;


std::size_t target_size(std::int64_t arg) { return arg == 0 ? 9 * 1024 : 3'900'000; }
const char* size_label(std::int64_t arg) {
  return arg == 0 ? "10 KiB vault" : arg == 1 ? "4 MiB vault" : "worker's records at their budget";
}

// The bounds of the records of received frames (unlocked/budget.hpp), written out here so that
// the same vault can be built for an older worker to compare with.
constexpr int kSeenRecords = 100;
constexpr int kSeenReceipts = 8;

// Records of received frames at their bound: the newest texts with a receipt frame of a real
// frame's size, the others with their id alone.
std::vector<SeenEnvelope> records_at_their_bound(std::size_t salt) {
  std::vector<SeenEnvelope> seen;
  for (int i = 0; i < kSeenRecords; ++i) {
    char id[65];
    std::snprintf(id, sizeof id, "%032zx%032x", salt, static_cast<unsigned>(i));
    Bytes receipt;
    if (i >= kSeenRecords - kSeenReceipts) {
      for (int b = 0; b < 243; ++b) receipt.push_back(static_cast<std::uint8_t>(b * 37 + i));
    }
    seen.push_back({id, std::move(receipt)});
  }
  return seen;
}

// Every conversation's own records at their budget: alice's current one and 31 parked ones,
// each with its records of received frames at their bound, and the parked ones a saved Welcome
// large enough to stand in for the group's state too, so that each takes its whole 32 KiB.
void fill_worker_records(PairedVaults& v) {
  Bytes welcome;
  for (int b = 0; b < 3700; ++b) welcome.push_back(static_cast<std::uint8_t>(b * 131 + 7));
  Transaction tx = must(Transaction::begin(*v.alice));
  tx.current().seen = records_at_their_bound(0);
  for (std::size_t i = 1; i < 32; ++i) {
    Conversation conv;
    conv.peer = "peer" + std::to_string(i);
    conv.key_package = v.alice->current().key_package;
    conv.welcome = welcome;
    conv.seen = records_at_their_bound(i);
    tx.whole_snapshot().conversations.push_back(std::move(conv));
  }
  must(tx.commit());
}

// Earlier messages in the current conversation until the snapshot reaches `target` bytes.
void grow_current_history(Client& c, std::size_t target) {
  Transaction tx = must(Transaction::begin(c));
  for (unsigned i = 0; write_snapshot(tx.whole_snapshot())->size() < target; ++i) {
    char id[65];
    std::snprintf(id, sizeof id, "%064x", i);
    tx.current().history.push_back({id, i % 2 == 0, SecretString(80, 'x'), true, false});
  }
  must(tx.commit());
}

// A vault of about the given size: alice paired with an in-process bob; the small one holds a
// short history, the large one parked conversations with histories.
PairedVaults& vaults_of_size(std::int64_t arg) {
  static std::map<std::int64_t, std::unique_ptr<PairedVaults>> made;
  auto& v = made[arg];
  if (!v) {
    v = std::make_unique<PairedVaults>();
    if (arg == 0) {
      grow_current_history(*v->alice, target_size(arg));
    } else if (arg == 1) {
      grow_to(*v->alice, target_size(arg));
    } else {
      fill_worker_records(*v);
    }
    checkpoint_now(*v->alice);
  }
  return *v;
}

// The bare checkpoint of the same vault, in-process: what every state change costs at the least.
void BM_Checkpoint_Bare(benchmark::State& state) {
  Client& alice = *vaults_of_size(state.range(0)).alice;
  for (auto _ : state) checkpoint_now(alice);
  state.counters["vault_bytes"] = static_cast<double>(std::filesystem::file_size(
      vaults_of_size(state.range(0)).alice_dir / "vault.tovir"));
  state.SetLabel(size_label(state.range(0)));
}
BENCHMARK(BM_Checkpoint_Bare)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100)->Repetitions(3)->ReportAggregatesOnly();

// The same bare checkpoint, each one asked for by this process and done by a forked copy of it
// over a socket pair, with one byte each way. This is the floor of any request a separate process
// serves with a durable write: on virtual machines handing the processor back and forth around
// the synchronous writes costs a measurable share of a small checkpoint.
void BM_Checkpoint_AskedByAnotherProcess(benchmark::State& state) {
  Client& alice = *vaults_of_size(state.range(0)).alice;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pair[0]);
    char c = 0;
    while (::read(pair[1], &c, 1) == 1) {
      c = try_checkpoint(alice) ? 1 : 0;
      if (::write(pair[1], &c, 1) != 1) break;
    }
    ::_exit(0);
  }
  ::close(pair[1]);
  for (auto _ : state) {
    char c = 0;
    if (::write(pair[0], &c, 1) != 1 || ::read(pair[0], &c, 1) != 1 || c != 1) {
      state.SkipWithError("checkpoint in the child failed");
      break;
    }
  }
  ::close(pair[0]);
  ::waitpid(child, nullptr, 0);
  state.SetLabel(size_label(state.range(0)));
}
BENCHMARK(BM_Checkpoint_AskedByAnotherProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100)->Repetitions(3)->ReportAggregatesOnly();

// A worker on a copy of the same vault. Sending and receiving leave traces that make the vault
// grow (ids of deleted texts, records of received frames), so every few requests the copy is put
// back to the original, keeping the vault at its size while the benchmark runs.
class WorkerOnCopy {
 public:
  WorkerOnCopy(std::int64_t arg, const std::string& name)
      : original_(vaults_of_size(arg).alice_dir / "vault.tovir"), dir_(fresh_dir(name)) {
    std::filesystem::copy_file(original_, dir_ / "vault.tovir");
    worker_ = std::make_unique<WorkerProcess>(dir_);
    worker_->send(kOpenRequest);
  }
  ~WorkerOnCopy() {
    worker_.reset();
    std::filesystem::remove_all(dir_);
  }
  WorkerProcess& worker() { return *worker_; }
  /// Returns true when the vault was put back (a sender must then rewind too).
  bool reset_now_and_then() {
    if (++requests_ % kResetEvery != 0) return false;
    worker_->send(R"({"op":"lock"})");
    std::filesystem::copy_file(original_, dir_ / "vault.tovir",
                               std::filesystem::copy_options::overwrite_existing);
    worker_->send(kOpenRequest);
    return true;
  }

 private:
  static constexpr int kResetEvery = 4;
  std::filesystem::path original_;
  std::filesystem::path dir_;
  std::unique_ptr<WorkerProcess> worker_;
  int requests_ = 0;
};

void BM_Send_Worker(benchmark::State& state) {
  WorkerOnCopy copy(state.range(0), "send");
  for (auto _ : state) {
    const std::string reply =
        copy.worker().send(R"({"op":"send","text":"hello there, how are you?"})");
    state.PauseTiming();
    if (reply.rfind("{\"ok\":true", 0) != 0) state.SkipWithError(reply.substr(0, 200).c_str());
    copy.reset_now_and_then();
    state.ResumeTiming();
  }
  state.SetLabel(size_label(state.range(0)));
}
BENCHMARK(BM_Send_Worker)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100)->Repetitions(3)->ReportAggregatesOnly();

void BM_Receive_Worker(benchmark::State& state) {
  WorkerOnCopy copy(state.range(0), "receive");
  Client& bob = *vaults_of_size(state.range(0)).bob;
  // bob's ratchet advances in memory only; it is rewound to his last checkpoint along with
  // alice's vault.
  std::optional<Transaction> bob_sends(must(Transaction::begin(bob)));
  for (auto _ : state) {
    state.PauseTiming();
    SecretString payload;
    transport::write_payload(transport::TextPayload{"hello there, how are you?"}, payload);
    const Bytes frame = *bob_sends->group()->create_application_message(
        bob_sends->provider(), bob_sends->signer(), as_bytes(payload));
    const std::string request = R"({"op":"receive","frame":)" + bytes_json(frame) + "}";
    state.ResumeTiming();
    const std::string reply = copy.worker().send(request);
    state.PauseTiming();
    if (reply.rfind("{\"ok\":true", 0) != 0) state.SkipWithError(reply.substr(0, 200).c_str());
    if (copy.reset_now_and_then()) {
      if (bob_sends->abandon(error(ErrorKind::InvalidMessage)).error().kind == ErrorKind::Poisoned) {
        state.SkipWithError("rewinding bob failed");
      }
      bob_sends.reset();
      bob_sends.emplace(must(Transaction::begin(bob)));
    }
    state.ResumeTiming();
  }
  state.SetLabel(size_label(state.range(0)));
}
BENCHMARK(BM_Receive_Worker)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100)->Repetitions(3)->ReportAggregatesOnly();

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
  alice.send(kOpenRequest);
  bob.send(kOpenRequest);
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

}  // namespace

BENCHMARK_MAIN();
