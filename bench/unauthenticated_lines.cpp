// What a request line without the token costs the worker, by the shape of its command: a line
// whose command nests `conversation` as deep as the JSON reader allows, against a flat line of
// the same length (the baseline). The token is checked before the command is decoded, so both
// cost one pass over the line: the nested one should cost at most about as much as the flat one
// (the target: at most twice). The command comes before `auth`, so the whole line is read.
//
// Also through the real worker: the same two lines sent over loopback, one connection each.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench_worker.hpp"
#include "common/secure.hpp"
#include "protocol/protocol.hpp"

namespace {

using namespace tovir;

// About the longest line the worker reads (131072 bytes with its line feed).
constexpr std::size_t kLineLength = 120'000;
constexpr int kNesting = 125;
const std::string kWrongToken(64, 'w');
const SecretString kToken(std::string(64, 't'));

// {"command":<command>,"auth":"<wrong token>"} with the command padded so that the line is
// kLineLength bytes long.
std::string line_with(const std::string& open, const std::string& close) {
  const std::string tail = ",\"auth\":\"" + kWrongToken + "\"}";
  const std::string head = "{\"command\":" + open + "{\"op\":\"ping\",\"pad\":\"";
  const std::string end = "\"}" + close + tail;
  return head + std::string(kLineLength - head.size() - end.size(), 'x') + end;
}

std::string flat_line() { return line_with("", ""); }

std::string nested_line() {
  std::string open;
  std::string close;
  for (int i = 0; i < kNesting; ++i) {
    open += "{\"op\":\"conversation\",\"peer\":\"p\",\"command\":";
    close += "}";
  }
  return line_with(open, close);
}

void check_refused(const std::string& line) {
  if (line.size() != kLineLength || protocol::accept_request(line, kToken)) {
    throw std::runtime_error("the benchmark's line is not what it should be");
  }
}

void BM_Unauthenticated_FlatLine(benchmark::State& state) {
  const std::string line = flat_line();
  check_refused(line);
  for (auto _ : state) benchmark::DoNotOptimize(protocol::accept_request(line, kToken));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_Unauthenticated_FlatLine)->Unit(benchmark::kMicrosecond);

void BM_Unauthenticated_NestedLine(benchmark::State& state) {
  const std::string line = nested_line();
  check_refused(line);
  for (auto _ : state) benchmark::DoNotOptimize(protocol::accept_request(line, kToken));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_Unauthenticated_NestedLine)->Unit(benchmark::kMicrosecond);

const std::filesystem::path kDir = std::filesystem::temp_directory_path() / "tovir-bench-unauth";
const std::string kRefusal = "{\"error\":\"local_authentication_required\",\"ok\":false}\n";

void worker_round_trips(benchmark::State& state, const std::string& line) {
  bench::WorkerProcess worker(kDir);
  const std::string sent = line + "\n";
  for (auto _ : state) {
    if (bench::round_trip(worker.port(), sent) != kRefusal) {
      state.SkipWithError("not refused");
      break;
    }
  }
}

void BM_Unauthenticated_Worker_FlatLine(benchmark::State& state) {
  worker_round_trips(state, flat_line());
}
BENCHMARK(BM_Unauthenticated_Worker_FlatLine)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Unauthenticated_Worker_NestedLine(benchmark::State& state) {
  worker_round_trips(state, nested_line());
}
BENCHMARK(BM_Unauthenticated_Worker_NestedLine)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
