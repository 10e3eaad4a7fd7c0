#pragma once
// A seeded simulation of one user and up to 32 contacts, each a worker with its own vault,
// exchanging frames over a courier that loses, duplicates, delays and reorders them, while the
// parties lock, idle, crash at any file-system step, delete their histories, re-pair and add
// contacts. After every step the replies are checked against the model (model.hpp) of the
// worker's documented rules; at the end the courier turns reliable, the front ends hand over
// everything, and every text still waiting must be explained by a documented rule; then after
// the user's clean-up every conversation must send and receive again.
//
// Everything random (the schedule, the courier, the keys and nonces of MLS, the clock) comes from
// the seed, so a run replays exactly.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/model.hpp"
#include "sim/party.hpp"

namespace tovir::sim {

struct Options {
  std::uint64_t seed = 1;
  std::uint64_t steps = 1000;
  std::filesystem::path root;  // a fresh directory for the vaults (on a memory file system)
  std::ofstream* log = nullptr;
  bool verbose = false;
};

/// The first broken invariant.
struct Failure {
  std::uint64_t step = 0;  // 1-based; steps + 1 for the final check
  std::string what;
};

/// Counts of what a run did, for the report.
struct Stats {
  std::map<std::string, std::uint64_t> actions;
  std::map<std::string, std::uint64_t> outcomes;  // "op -> result"
  std::uint64_t commands = 0;
  std::uint64_t crashes = 0;
  std::uint64_t opens = 0;
  std::uint64_t contacts = 0;
  std::size_t largest_vault = 0;
  std::map<std::string, std::uint64_t> explained;  // held texts explained by a documented rule
};

class Simulation {
 public:
  explicit Simulation(Options options);
  ~Simulation();
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  /// Runs the steps and then the final check; the first broken invariant, if any.
  std::optional<Failure> run();
  const Stats& stats() const noexcept { return stats_; }

 private:
  struct Broken {
    std::string what;
  };
  [[noreturn]] void broken(const std::string& what) const;
  void expect(bool condition, const std::string& what) const {
    if (!condition) broken(what);
  }

  // --- Parties and commands
  int add_party(const std::string& handle);
  Reply call(int p, const Json& command);
  Reply checked(int p, const Json& command, const std::string& expected_error);
  void ensure_open(int p);
  Reply on_side(int p, const std::string& peer, const Json& command, bool& ran);
  void check_status(int p, const Json& value) const;
  void check_vault(int p);
  std::size_t committed_size(int p) const;
  bool near_cap(int p, std::size_t growth) const;
  std::string handle(int p) const { return parties_[static_cast<std::size_t>(p)]->handle(); }
  PartyModel& model(int p) { return models_[static_cast<std::size_t>(p)]; }
  Side& side(int p, int q) { return model(p).sides.at(handle(q)); }
  bool paired_pair(int c) const;
  std::string register_frame(Bytes bytes, int from, int to, bool receipt, std::string text,
                             std::string reference);

  // --- Steps
  void step();
  void act_send(int p, int q);
  void act_hand_over(int p, int q, bool reliable);
  void act_deliver(int from, int to, std::size_t index, bool keep_copy);
  Reply receive(int p, int q, const std::string& id, bool& ran);
  bool receipt_overtaken(const Side& s, const std::string& receipt) const;
  void act_delete(int p, int q);
  void act_status(int p);
  void act_search();
  void act_lock(int p);
  void act_idle();
  void act_new_contact();
  void act_readd(int c);
  void act_crash(int p);
  void act_time_jump();
  void act_recovery_seed();
  void pair(int inviter, int joiner, bool through_first_key_package);
  void observe_side(int p, int q, Side& out_side, std::vector<Bytes>& outbox_frames);

  // --- The end of a run
  void final_check();
  bool drain_round();
  void explain_held_texts();
  void clean_up_and_probe();

  std::string text_for_send();

  Options options_;
  Rng rng_;
  SimClock clock_;
  SeededRandom random_;
  std::vector<std::unique_ptr<Party>> parties_;  // 0 is the user, then the contacts
  std::vector<PartyModel> models_;
  std::map<std::string, FrameInfo> frames_;
  std::map<std::pair<int, int>, std::deque<std::string>> courier_;
  std::map<int, int> readd_stage_;  // contact -> how far its re-pairing has gone
  bool reliable_courier_ = false;  // the final check's transport: nothing is lost
  std::string maybe_taken_in_;      // a frame a crash may have left taken in, unseen
  int next_pairing_ = 0;
  std::uint64_t step_ = 0;
  std::uint64_t texts_ = 0;
  std::string context_;  // what the current step does, for failure reports
  Stats stats_;
};

}  // namespace tovir::sim
