#include "mls/conformance/psk_secret.hpp"

#include "mls/cipher_suite.hpp"
#include "mls/codec.hpp"
#include "mls/key_schedule.hpp"

namespace tovir::mls {

Expected<SecretBytes> derive_psk_secret(std::span<const ResolvedPsk> psks) {
  if (psks.size() > kMaxPsks) return fail(Error::TooLarge);
  const auto count = static_cast<std::uint16_t>(psks.size());
  const SecretBytes zero = zero_secret();
  SecretBytes secret = zero_secret();
  for (std::uint16_t i = 0; i < count; ++i) {
    // struct { PreSharedKeyID id; uint16 index; uint16 count; } PSKLabel;
    Bytes label;
    tls::Writer w(label);
    w(psks[i].id, i, count);
    if (!w.ok()) return fail(w.error());
    const SecretBytes extracted = kdf_extract(zero, psks[i].secret);
    const auto input = expand_with_label(extracted, "derived psk", label, kHashLength);
    if (!input) return fail(input.error());
    secret = kdf_extract(*input, secret);
  }
  return secret;
}

}  // namespace tovir::mls
