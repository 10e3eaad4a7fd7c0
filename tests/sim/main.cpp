// The simulation's command line.
//
//   tovir-sim [--seed S] [--steps N] [--seeds A:B] [--root DIR] [--reply-log FILE] [--no-shrink]
//
// Runs one seed (or each seed of A to B) for N steps, then the final check. A broken invariant
// prints the seed, the step, what broke, and the shortest prefix of the run that still breaks an
// invariant (N' steps and the final check), with the command that replays it.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <unistd.h>

#include "sim/simulation.hpp"

namespace {

using tovir::sim::Failure;
using tovir::sim::Options;
using tovir::sim::Simulation;

std::filesystem::path scratch_root(const std::string& given, std::uint64_t seed, int attempt) {
  std::filesystem::path base = given;
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                        : std::filesystem::temp_directory_path();
  }
  return base / ("tovir-sim-" + std::to_string(::getpid()) + "-" + std::to_string(seed) + "-" +
                 std::to_string(attempt));
}

struct Run {
  std::optional<Failure> failure;
  tovir::sim::Stats stats;
  double seconds = 0;
};

Run run_once(std::uint64_t seed, std::uint64_t steps, const std::string& root,
             std::ofstream* log, int attempt) {
  Options options;
  options.seed = seed;
  options.steps = steps;
  options.root = scratch_root(root, seed, attempt);
  options.log = log;
  const auto start = std::chrono::steady_clock::now();
  Simulation sim(options);
  Run run;
  run.failure = sim.run();
  run.stats = sim.stats();
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

void print_stats(const tovir::sim::Stats& s, double seconds, std::uint64_t steps) {
  std::printf("  %llu steps, %llu commands in %.1f s (%.0f steps/s); %llu crashes, %llu opens, "
              "%llu contacts, largest vault %zu bytes\n",
              static_cast<unsigned long long>(steps), static_cast<unsigned long long>(s.commands),
              seconds, seconds > 0 ? static_cast<double>(steps) / seconds : 0.0,
              static_cast<unsigned long long>(s.crashes), static_cast<unsigned long long>(s.opens),
              static_cast<unsigned long long>(s.contacts), s.largest_vault);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t first = 1;
  std::uint64_t last = 1;
  std::uint64_t steps = 2000;
  std::string root;
  std::string log_path;
  bool shrink = true;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--seed") {
      first = last = std::stoull(value());
    } else if (arg == "--seeds") {
      const std::string v = value();
      const auto colon = v.find(':');
      first = std::stoull(v.substr(0, colon));
      last = colon == std::string::npos ? first : std::stoull(v.substr(colon + 1));
    } else if (arg == "--steps") {
      steps = std::stoull(value());
    } else if (arg == "--root") {
      root = value();
    } else if (arg == "--reply-log") {
      log_path = value();
    } else if (arg == "--no-shrink") {
      shrink = false;
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      std::fprintf(stderr, "usage: %s [--seed S | --seeds A:B] [--steps N] [--root DIR] "
                           "[--reply-log FILE] [--no-shrink] [--verbose]\n", argv[0]);
      return 2;
    }
  }
  std::optional<std::ofstream> log;
  if (!log_path.empty()) log.emplace(log_path, std::ios::app);

  int failed = 0;
  std::uint64_t total_steps = 0;
  double total_seconds = 0;
  for (std::uint64_t seed = first; seed <= last; ++seed) {
    Run run = run_once(seed, steps, root, log ? &*log : nullptr, 0);
    total_steps += steps;
    total_seconds += run.seconds;
    if (!run.failure) {
      std::printf("seed %llu: passed\n", static_cast<unsigned long long>(seed));
      print_stats(run.stats, run.seconds, steps);
      if (verbose) {
        for (const auto& [k, v] : run.stats.actions) std::printf("    action %-16s %llu\n", k.c_str(), static_cast<unsigned long long>(v));
        for (const auto& [k, v] : run.stats.outcomes) std::printf("    %-60s %llu\n", k.c_str(), static_cast<unsigned long long>(v));
        for (const auto& [k, v] : run.stats.explained) std::printf("    explained: %-50s %llu\n", k.c_str(), static_cast<unsigned long long>(v));
      }
      std::fflush(stdout);
      continue;
    }
    ++failed;
    const Failure& f = *run.failure;
    std::printf("seed %llu: FAILED at step %llu of %llu\n  %s\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(f.step),
                static_cast<unsigned long long>(steps), f.what.c_str());
    print_stats(run.stats, run.seconds, steps);
    std::fflush(stdout);
    std::uint64_t shortest = std::min(steps, f.step);
    std::string shortest_what = f.what;
    if (shrink) {
      // The shortest prefix whose run (those steps, then the final check) still fails: a binary
      // search over the prefix length, then a few steps further down one by one.
      std::uint64_t lo = 0;
      std::uint64_t hi = shortest;
      int attempt = 1;
      while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        Run probe = run_once(seed, mid, root, nullptr, attempt++);
        if (probe.failure) {
          hi = mid;
          shortest_what = probe.failure->what;
        } else {
          lo = mid + 1;
        }
      }
      shortest = hi;
      if (shortest < std::min(steps, f.step)) {
        Run check = run_once(seed, shortest, root, nullptr, attempt++);
        if (check.failure) shortest_what = check.failure->what;
      }
      std::printf("  shortest failing prefix: %llu steps (and the final check)\n  %s\n",
                  static_cast<unsigned long long>(shortest), shortest_what.c_str());
    }
    std::printf("  replay: scripts/simulate.sh %llu %llu\n", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(shortest));
    std::fflush(stdout);
  }
  if (last > first) {
    std::printf("%llu seeds, %llu steps in %.1f s: %d failed\n",
                static_cast<unsigned long long>(last - first + 1),
                static_cast<unsigned long long>(total_steps), total_seconds, failed);
  }
  return failed == 0 ? 0 : 1;
}
