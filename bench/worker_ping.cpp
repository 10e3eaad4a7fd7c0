// Round trip of `ping` through the worker, beside a minimal accept-read-write-close loopback
// server in the same process: the difference is what the worker's loop, decoding, token check and
// encoding cost on top of the bare connection.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench_worker.hpp"

namespace {

using namespace tovir::bench;

// Accepts connections, reads one line, writes a fixed reply and closes.
class BaselineServer {
 public:
  BaselineServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // A port the system chooses, as the worker's (port 0).
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 128);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BaselineServer() {
    stop_ = true;
    round_trip(port_, "x\n");
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    static const char kReply[] = "{\"ok\":true,\"value\":{\"ready\":true}}\n";
    while (!stop_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      char buf[8192];
      std::size_t total = 0;
      while (true) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
        if (std::memchr(buf, '\n', static_cast<std::size_t>(n)) != nullptr) break;
      }
      ::send(fd, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const std::filesystem::path kDir = std::filesystem::temp_directory_path() / "tovir-bench-ping";

// Each run is short enough (well under the 3 s a silent connection is kept) that the silent
// connections stay open throughout.
constexpr int kPings = 5000;

void BM_Ping_Worker(benchmark::State& state) {
  WorkerProcess worker(kDir);
  const std::string line = worker.line(R"({"op":"ping"})");
  for (auto _ : state) {
    benchmark::DoNotOptimize(round_trip(worker.port(), line));
  }
}
BENCHMARK(BM_Ping_Worker)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(kPings);

// The same with 32 connections open beside it that never send anything: the worker serves many
// connections at once, so they must not slow the ping down much.
void BM_Ping_Worker_32SilentConnections(benchmark::State& state) {
  WorkerProcess worker(kDir);
  std::vector<int> silent;
  for (int i = 0; i < 32; ++i) silent.push_back(tovir::testing::connect_loopback_fd(worker.port()));
  const std::string line = worker.line(R"({"op":"ping"})");
  for (auto _ : state) {
    benchmark::DoNotOptimize(round_trip(worker.port(), line));
  }
  for (int fd : silent) ::close(fd);
}
BENCHMARK(BM_Ping_Worker_32SilentConnections)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(kPings);

void BM_Ping_BaselineServer(benchmark::State& state) {
  BaselineServer server;
  const std::string line = "{\"auth\":\"" + std::string(64, 'b') +
                           "\",\"command\":{\"op\":\"ping\"}}\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(round_trip(server.port(), line));
  }
}
BENCHMARK(BM_Ping_BaselineServer)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
