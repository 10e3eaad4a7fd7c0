// Encoding the `pending` reply of 500 frames of 16 KiB (about 30 MB of JSON), beside
// nlohmann::json's dump of the same value.
//
// Both sides build a fresh 30 MB string per iteration. On virtual machines where first touching a
// page is expensive, faulting in that memory would dominate both timings and hide the encoding
// itself, so this program keeps freed heap memory for reuse (no mmap for large blocks, no
// trimming); both sides profit alike.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "kept_heap.hpp"
#include "protocol/reply.hpp"

namespace {

using namespace tovir;

// The `pending` reply: 500 outbox entries of 16 KiB frames.
protocol::Reply pending_reply() {
  protocol::EntriesReply reply;
  for (int i = 0; i < 500; ++i) {
    Bytes frame(16384);
    for (std::size_t j = 0; j < frame.size(); ++j) frame[j] = static_cast<std::uint8_t>(j * 31 + i);
    reply.entries.push_back({std::string(64, 'f'), std::move(frame), false});
  }
  return reply;
}

void BM_EncodePending_500x16KiB_Ours(benchmark::State& state) {
  const protocol::Reply value = pending_reply();
  std::size_t size = 0;
  for (auto _ : state) {
    SecretString line = protocol::encode_success(value);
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
