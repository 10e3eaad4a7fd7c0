// Round trip of `ping` through the worker, beside a minimal accept-read-write-close loopback
// server, run as a thread of this process and as a process of its own (as the worker runs): the
// difference is what the worker's loop, decoding, token check and encoding cost on top of the
// bare connection. Where waking another process costs more than waking another thread (virtual
// machines), the second baseline shows that share apart from the worker's own.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench_worker.hpp"

namespace {

using namespace tovir::bench;

// Accepts connections, reads one line, writes a fixed reply and closes; in a thread of this
// process, or in a child process.
class BaselineServer {
 public:
  explicit BaselineServer(bool own_process = false) {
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
    if (own_process) {
      child_ = ::fork();
      if (child_ == 0) {
        serve();
        ::_exit(0);
      }
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~BaselineServer() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    } else {
      stop_ = true;
      round_trip(port_, "x\n");
      thread_.join();
    }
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
  pid_t child_ = -1;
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

void BM_Ping_BaselineServerProcess(benchmark::State& state) {
  BaselineServer server(/*own_process=*/true);
  const std::string line = "{\"auth\":\"" + std::string(64, 'b') +
                           "\",\"command\":{\"op\":\"ping\"}}\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(round_trip(server.port(), line));
  }
}
BENCHMARK(BM_Ping_BaselineServerProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
