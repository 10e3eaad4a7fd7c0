#include "vault/xchacha.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "common/hex.hpp"
#include "platform/random.hpp"

namespace tovir::vault {
namespace {

Bytes hex(std::string_view text) {
  return from_hex(text).value();
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  platform::random_bytes(b);
  return b;
}

TEST(XChaCha, MatchesThePublishedVector) {
  // AEAD_XChaCha20_Poly1305 test vector of draft-irtf-cfrg-xchacha-03, appendix A.3.1.
  const Bytes plaintext = hex(
      "4c616469657320616e642047656e746c656d656e206f662074686520636c617373206f66202739393a20496620"
      "4920636f756c64206f6666657220796f75206f6e6c79206f6e652074697020666f7220746865206675747572"
      "652c2073756e73637265656e20776f756c642062652069742e");
  const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const std::string expected =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4e"
      "da7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2"
      "383565d3fff921f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";

  Bytes sealed(plaintext.size() + kXChaChaTagLength);
  xchacha_seal(key, nonce, aad, plaintext, sealed.data());
  EXPECT_EQ(to_hex(sealed), expected);

  Bytes opened(plaintext.size());
  ASSERT_TRUE(xchacha_open(key, nonce, aad, sealed, opened.data()));
  EXPECT_EQ(opened, plaintext);
}

TEST(XChaCha, AgreesWithLibsodiumInBothDirections) {
  ASSERT_GE(sodium_init(), 0);
  for (std::size_t length : {0, 1, 15, 16, 17, 63, 64, 65, 255, 256, 1000, 4096, 65'539}) {
    const Bytes key = random_bytes(kXChaChaKeyLength);
    const Bytes nonce = random_bytes(kXChaChaNonceLength);
    const Bytes aad = random_bytes(length % 60);
    const Bytes plaintext = random_bytes(length);

    Bytes ours(length + kXChaChaTagLength);
    xchacha_seal(key, nonce, aad, plaintext, ours.data());
    Bytes theirs(length + kXChaChaTagLength);
    unsigned long long theirs_length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(theirs.data(), &theirs_length, plaintext.data(),
                                               plaintext.size(), aad.data(), aad.size(), nullptr,
                                               nonce.data(), key.data());
    EXPECT_EQ(ours, theirs) << length;

    Bytes opened(length);
    ASSERT_TRUE(xchacha_open(key, nonce, aad, theirs, opened.data())) << length;
    EXPECT_EQ(opened, plaintext) << length;
  }
}

TEST(XChaCha, RefusedMessagesLeaveNoPlaintext) {
  const Bytes key = random_bytes(kXChaChaKeyLength);
  const Bytes nonce = random_bytes(kXChaChaNonceLength);
  const Bytes aad = random_bytes(52);
  const Bytes plaintext(300, 0x41);
  Bytes sealed(plaintext.size() + kXChaChaTagLength);
  xchacha_seal(key, nonce, aad, plaintext, sealed.data());

  const auto refused = [&](BytesView k, BytesView n, BytesView a, BytesView s) {
    Bytes out(s.size() >= kXChaChaTagLength ? s.size() - kXChaChaTagLength : 0, 0x55);
    const bool opened = xchacha_open(k, n, a, s, out.data());
    return !opened && std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; });
  };
  Bytes other_key = key;
  other_key[0] ^= 1;
  Bytes other_nonce = nonce;
  other_nonce[23] ^= 1;
  Bytes other_aad = aad;
  other_aad[51] ^= 1;
  Bytes bad_tag = sealed;
  bad_tag.back() ^= 1;
  Bytes bad_text = sealed;
  bad_text[10] ^= 1;
  EXPECT_TRUE(refused(other_key, nonce, aad, sealed));
  EXPECT_TRUE(refused(key, other_nonce, aad, sealed));
  EXPECT_TRUE(refused(key, nonce, other_aad, sealed));
  EXPECT_TRUE(refused(key, nonce, aad, bad_tag));
  EXPECT_TRUE(refused(key, nonce, aad, bad_text));
  EXPECT_FALSE(xchacha_open(key, nonce, aad, BytesView(sealed).first(kXChaChaTagLength - 1), nullptr));
}

}  // namespace
}  // namespace tovir::vault
