// The deadline loop of the tools' blocking socket calls, fed by a scripted wait and a clock that
// moves only when the script says so.

#include "platform/deadline.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.hpp"

namespace tovir::platform {
namespace {

using detail::WaitRound;

// The only clock of these tests: it stands still until a scripted round moves it.
struct ScriptedClock : ClockSource {
  std::int64_t now = 1000;
  std::int64_t monotonic_ms() noexcept override { return now; }
  std::uint64_t unix_seconds() noexcept override { return 0; }
};

// One round of waiting: what it reports and how much time it took.
struct Round {
  WaitRound result;
  std::int64_t took_ms;
};

struct Case {
  std::string name;
  std::int64_t deadline_in_ms;     // from the clock's start
  std::vector<Round> script;       // the rounds, in order; the loop must not ask for more
  bool ready;                      // what wait_until returns
  std::vector<int> timeouts;       // what each round was given
};

TEST(Deadline, EachRoundWaitsForWhatIsLeftAndNoLonger) {
  const std::vector<Case> cases = {
      {"a deadline already come waits for nothing", 0, {}, false, {}},
      {"a deadline in the past waits for nothing", -5, {}, false, {}},
      {"ready at once", 100, {{WaitRound::Ready, 10}}, true, {100}},
      {"early wake-ups wait again for the rest",
       100,
       {{WaitRound::NotYet, 30}, {WaitRound::NotYet, 50}, {WaitRound::Ready, 5}},
       true,
       {100, 70, 20}},
      {"a wait that uses up the time is the last",
       100,
       {{WaitRound::NotYet, 60}, {WaitRound::NotYet, 40}},
       false,
       {100, 40}},
      {"a wait that overshoots is the last", 100, {{WaitRound::NotYet, 250}}, false, {100}},
      {"a wake-up that took no time waits the same again",
       100,
       {{WaitRound::NotYet, 0}, {WaitRound::Ready, 0}},
       true,
       {100, 100}},
      {"a failed wait gives up at once", 100, {{WaitRound::Failed, 0}}, false, {100}},
      {"a deadline beyond an int's milliseconds waits in capped rounds",
       std::int64_t{INT_MAX} + 5,
       {{WaitRound::NotYet, INT_MAX}, {WaitRound::Ready, 1}},
       true,
       {INT_MAX, 5}},
      {"a deadline that would wrap an int is not taken as a short one",
       (std::int64_t{1} << 32) + 7,
       {{WaitRound::Ready, 0}},
       true,
       {INT_MAX}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClock clock;
    set_clock_source(&clock);
    std::vector<int> timeouts;
    const bool ready = detail::wait_until(clock.now + c.deadline_in_ms, [&](int timeout_ms) {
      timeouts.push_back(timeout_ms);
      if (timeouts.size() > c.script.size()) return WaitRound::Failed;  // asked once too often
      const Round& round = c.script[timeouts.size() - 1];
      clock.now += round.took_ms;
      return round.result;
    });
    set_clock_source(nullptr);
    EXPECT_EQ(ready, c.ready);
    EXPECT_EQ(timeouts, c.timeouts);
  }
}

}  // namespace
}  // namespace tovir::platform
