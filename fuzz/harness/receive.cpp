// Receiving frame sequences: alice's paired vault takes bob's frames one after the other.

#include <variant>

#include "harness/fixture.hpp"
#include "harness/frame_sequence.hpp"
#include "harness/targets.hpp"
#include "transport/receiving.hpp"

namespace tovir::fuzz {

namespace {

struct Receiving {
  FixtureVault alice{fixture_snapshot(kAlicePaired)};
  Observed before = Observed::of(alice, alice.client());
  bool changed = false;  // an accepted frame changed the vault since the last reset
};

}  // namespace

int fuzz_receive(const std::uint8_t* data, std::size_t size) {
  static Receiving r;
  if (r.changed) {
    r.alice.reset();
    r.before = Observed::of(r.alice, r.alice.client());
    r.changed = false;
  }
  for (const BytesView frame : split_frames(BytesView(data, size))) {
    auto event = transport::receive_event(r.alice.client(), frame);
    if (!event || std::holds_alternative<transport::DuplicateEvent>(*event)) {
      check(Observed::of(r.alice, r.alice.client()) == r.before,
            event ? "a repeated frame changed the vault" : "a refused frame changed the vault");
      continue;
    }
    r.changed = true;
    r.before = Observed::of(r.alice, r.alice.client());
    // The same frame again is a repeat, answered without any change.
    auto repeat = transport::receive_event(r.alice.client(), frame);
    check(repeat && std::holds_alternative<transport::DuplicateEvent>(*repeat),
          "an accepted frame is not a duplicate the second time");
    check(Observed::of(r.alice, r.alice.client()) == r.before, "a repeated frame changed the vault");
  }
  return 0;
}

}  // namespace tovir::fuzz
