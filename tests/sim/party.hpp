#pragma once
// One side of the simulation: a worker's client slot and vault directory, driven at the request
// line level exactly as the connection loop drives it (token check and strict decoding, the
// dispatcher, the reply encoder), without the sockets. Also the seeded stand-ins for the
// system's random generator and clocks that make a whole run replay from its seed.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "worker/dispatcher.hpp"

namespace tovir::sim {

using Json = nlohmann::json;

/// xoshiro256** seeded through splitmix64: fast, and the same sequence on every machine.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) noexcept {
    for (auto& s : state_) {
      seed += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      s = z ^ (z >> 31);
    }
  }
  std::uint64_t next() noexcept {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }
  /// Uniform in [0, n); 0 for n == 0.
  std::uint64_t below(std::uint64_t n) noexcept { return n == 0 ? 0 : next() % n; }
  /// True with probability percent / 100.
  bool percent(unsigned percent) noexcept { return below(100) < percent; }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }
  std::uint64_t state_[4];
};

/// Every random draw of the process (keys, nonces, group ids, salts, temporary names) from a
/// seeded generator, so that frames, their ids and the vaults' sizes are the same in a replay.
class SeededRandom : public platform::RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : rng_(seed ^ 0x5eed5eed5eed5eedULL) {
    platform::set_random_source(this);
  }
  ~SeededRandom() override { platform::set_random_source(nullptr); }
  SeededRandom(const SeededRandom&) = delete;
  SeededRandom& operator=(const SeededRandom&) = delete;
  void fill(std::span<std::uint8_t> out) noexcept override {
    for (auto& b : out) b = static_cast<std::uint8_t>(rng_.next() >> 56);
  }

 private:
  Rng rng_;
};

/// The one clock of a simulation: the idle lock and the key packages' lifetimes read it, and only
/// the simulation moves it.
class SimClock : public platform::ClockSource {
 public:
  SimClock() { platform::set_clock_source(this); }
  ~SimClock() override { platform::set_clock_source(nullptr); }
  SimClock(const SimClock&) = delete;
  SimClock& operator=(const SimClock&) = delete;
  std::int64_t monotonic_ms() noexcept override { return ms_; }
  std::uint64_t unix_seconds() noexcept override {
    return kStart + static_cast<std::uint64_t>(ms_ / 1000);
  }
  void advance_ms(std::int64_t ms) noexcept { ms_ += ms; }
  std::int64_t now_ms() const noexcept { return ms_; }

 private:
  static constexpr std::uint64_t kStart = 1'750'000'000;  // a fixed day in 2025
  std::int64_t ms_ = 1'000'000;
};

/// One exchange: the reply line and what it says.
struct Reply {
  std::string line;
  bool ok = false;
  Json value;         // on success
  std::string error;  // on failure
};

/// A worker: its vault directory and client slot, and its own idle timer.
class Party {
 public:
  Party(std::string handle, std::filesystem::path dir, std::string passphrase, std::ofstream* log);
  Party(const Party&) = delete;
  Party& operator=(const Party&) = delete;

  /// Sends one request with `command` and returns the reply; a request line refused as the
  /// worker refuses it, so every decoding rule applies.
  Reply call(const Json& command, bool positional = false);

  bool unlocked() const noexcept { return !slot_.empty(); }
  /// The process ends (lock, idle lock, a crash): the unlocked vault is released.
  void release() noexcept { slot_.release(); }

  const std::string& handle() const noexcept { return handle_; }
  const std::string& passphrase() const noexcept { return passphrase_; }
  const std::filesystem::path& dir() const noexcept { return dir_; }
  std::filesystem::path vault_file() const { return dir_ / "vault.tovir"; }
  /// Milliseconds of the simulation clock at the last authenticated request.
  std::int64_t last_activity = 0;

 private:
  std::string handle_;
  std::filesystem::path dir_;
  std::string passphrase_;
  std::ofstream* log_;
  worker::ClientSlot slot_;
};

/// The worker's token, 64 bytes as the worker requires.
inline constexpr std::string_view kToken =
    "sim-token-0123456789abcdef0123456789abcdef0123456789abcdef012345";
static_assert(kToken.size() == 64);

}  // namespace tovir::sim
