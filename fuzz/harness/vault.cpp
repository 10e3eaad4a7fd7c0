// Sealed vault file images, opened with the fixture vault key.

#include "harness/fixture.hpp"
#include "harness/targets.hpp"
#include "unlocked/unlock.hpp"
#include "vault/sealing.hpp"

namespace tovir::fuzz {

int fuzz_vault(const std::uint8_t* data, std::size_t size) {
  use_fixed_clock();
  const BytesView image(data, size);
  static const SecretBytes key = fixture_vault_key();
  const auto salt = vault::read_vault_salt(image);
  auto plaintext = vault::decrypt_vault(image, key);
  if (!salt) {
    check(!plaintext && plaintext.error() == salt.error(),
          "an image with a bad size or magic is not refused as such");
    return 0;
  }
  if (!plaintext) return 0;
  check(plaintext->size() + vault::kMinFileLength == size, "the plaintext has the wrong length");
  // Re-sealing under the same salt gives an image that decrypts to the same plaintext.
  const Bytes resealed = vault::seal_vault(key, *salt, *plaintext);
  auto again = vault::decrypt_vault(resealed, key);
  check(again && *again == *plaintext, "a re-sealed plaintext does not decrypt to itself");
  (void)check_openable(as_text(*plaintext));
  return 0;
}

}  // namespace tovir::fuzz
