// Joining from a Welcome: alice's fresh vault joins bob, whose fingerprint she confirmed.

#include "harness/fixture.hpp"
#include "harness/targets.hpp"
#include "pairing/invitation.hpp"
#include "unlocked/fingerprint.hpp"
#include "unlocked/snapshot_json.hpp"

namespace tovir::fuzz {

namespace {

struct Joining {
  FixtureVault alice{fixture_snapshot(kAliceFresh)};
  std::string bob_fingerprint = fingerprint(read_snapshot(fixture_snapshot(kBobFresh))->own_public);
  Observed before = Observed::of(alice, alice.client());
};

}  // namespace

int fuzz_welcome(const std::uint8_t* data, std::size_t size) {
  static Joining j;
  auto joined = pairing::join(j.alice.client(), BytesView(data, size), "bob", j.bob_fingerprint);
  if (!joined) {
    check(Observed::of(j.alice, j.alice.client()) == j.before, "a refused Welcome changed the vault");
    return 0;
  }
  const Client& c = j.alice.client();
  check(c.paired() && c.current().peer == "bob" && c.current().verified,
        "a Welcome was accepted without pairing with bob");
  j.alice.reset();
  j.before = Observed::of(j.alice, j.alice.client());
  return 0;
}

}  // namespace tovir::fuzz
