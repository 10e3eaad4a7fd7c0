// MLSMessage decoding, and key packages as inspecting meets them.

#include <variant>

#include "harness/fixture.hpp"
#include "harness/targets.hpp"
#include "mls/mls.hpp"
#include "pairing/key_packages.hpp"

namespace tovir::fuzz {

int fuzz_mls_message(const std::uint8_t* data, std::size_t size) {
  use_fixed_clock();
  const BytesView bytes(data, size);
  auto message = mls::decode_message(bytes);
  if (message) {
    // The encoding is canonical: what decodes encodes back to the very same bytes.
    auto encoded = mls::encode_message(*message);
    check(encoded.has_value(), "a decoded message does not encode");
    check(equal(*encoded, bytes), "a decoded message encodes to other bytes");
    if (const auto* kp = std::get_if<mls::KeyPackage>(&message->message)) {
      (void)mls::validate_key_package(*kp, kFixtureTime);
    }
  }

  // The inspect path of a fresh vault, for a key package from bob. Reading only: the client
  // stays as it was built.
  static FixtureVault alice(fixture_snapshot(kAliceFresh));
  auto vault = ReadOnly::begin(alice.client());
  check(vault.has_value(), "the fixture vault is poisoned");
  auto inspected = pairing::inspect_key_package(*vault, bytes, "bob");
  check(!inspected || message, "a key package that does not decode passes inspection");
  return 0;
}

}  // namespace tovir::fuzz
