#include "vault/sealing.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>

#include "common/hex.hpp"
#include "unit/vault/test_support.hpp"
#include "vault/vault_key.hpp"

namespace tovir::vault {
namespace {

constexpr std::string_view kPassphrase = "correct horse battery staple";

Salt test_salt() {
  Salt salt;
  std::memcpy(salt.data(), "tovir-salt-16byt", salt.size());
  return salt;
}

// Argon2 costs ~0.1 s (much more under the sanitizers): derive the fixture key once per process.
const SecretBytes& fixture_key() {
  static const SecretBytes key = [] {
    auto derived = derive_vault_key(kPassphrase, test_salt());
    if (!derived) std::abort();
    return std::move(*derived);
  }();
  return key;
}

Bytes sealed(std::string_view plaintext) {
  return seal_vault(fixture_key(), test_salt(), as_bytes(plaintext));
}

TEST(VaultKey, MatchesArgon2idOfTheReferenceTool) {
  // Computed with the Argon2 reference command-line tool (Debian package "argon2"):
  //   printf '%s' '  Grüße, Tresor! 🔐 ' | argon2 tovir-salt-16byt -id -t 3 -m 15 -p 1 -l 32 -r
  // The passphrase has leading and trailing spaces and multi-byte characters: the key must be
  // derived from its bytes exactly as given.
  constexpr std::string_view kExpected =
      "55acfafccaa902bc9e1ea0e51e6ee8ad8d31cac684bcc66544ee7eee83a2d44b";
  auto key = derive_vault_key("  Grüße, Tresor! 🔐 ", test_salt());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(to_hex(*key), kExpected);
}

TEST(VaultKey, PassphraseLengthIsCountedInUtf8Bytes) {
  struct Case {
    std::string passphrase;
    bool accepted;
  };
  const std::string e_acute = "\xc3\xa9";  // two bytes
  const Case cases[] = {
      {"", false},
      {std::string(15, 'p'), false},
      {std::string(16, 'p'), true},
      {std::string(256, 'p'), true},
      {std::string(257, 'p'), false},
      {std::string(5, 'p') + e_acute + e_acute + e_acute + e_acute + e_acute, false},  // 15 bytes
      {e_acute + e_acute + e_acute + e_acute + e_acute + e_acute + e_acute + e_acute, true},
  };
  for (const Case& c : cases) {
    auto checked = check_passphrase(c.passphrase);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.passphrase.size() << " bytes";
    if (!checked) {
      EXPECT_EQ(checked.error(), error(ErrorKind::InvalidPassphrase));
    }
  }
}

TEST(Sealing, LayoutIsMagicSaltNonceCiphertextTagWithTheHeaderAuthenticated) {
  const std::string plaintext = R"({"schema":3})";
  const Bytes image = sealed(plaintext);
  ASSERT_EQ(image.size(), 52 + plaintext.size() + 16);
  EXPECT_EQ(as_text(BytesView(image).first(12)), "TOVIRVAULT01");
  EXPECT_TRUE(equal(BytesView(image).subspan(12, 16), test_salt()));

  // Decrypt with libsodium directly, taking the header as associated data, to pin the layout
  // independently of decrypt_vault.
  std::string opened(plaintext.size(), '\0');
  unsigned long long opened_length = 0;
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                reinterpret_cast<unsigned char*>(opened.data()), &opened_length, nullptr,
                image.data() + 52, image.size() - 52, image.data(), 52, image.data() + 28,
                fixture_key().data()),
            0);
  EXPECT_EQ(opened, plaintext);
}

TEST(Sealing, UnsealWithThePassphraseReturnsSaltKeyAndPlaintext) {
  const Bytes image = sealed("snapshot");
  auto unsealed = unseal_vault(image, kPassphrase);
  ASSERT_TRUE(unsealed.has_value()) << unsealed.error().to_text();
  EXPECT_EQ(unsealed->salt, test_salt());
  EXPECT_TRUE(equal(unsealed->key, fixture_key()));
  EXPECT_EQ(as_text(unsealed->plaintext), "snapshot");

  // A wrong passphrase of valid length is an authentication failure, never InvalidVault.
  auto wrong = unseal_vault(image, "correct horse battery stapled");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), error(ErrorKind::VaultAuthenticationFailed));
}

TEST(Sealing, EmptyPlaintextMakesTheSmallestValidFile) {
  const Bytes image = sealed("");
  ASSERT_EQ(image.size(), kMinFileLength);
  auto opened = decrypt_vault(image, fixture_key());
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

TEST(Sealing, EveryWriteDrawsAFreshNonceUnderTheSameSalt) {
  const Bytes a = sealed("same plaintext");
  const Bytes b = sealed("same plaintext");
  EXPECT_TRUE(equal(BytesView(a).first(kNonceOffset), BytesView(b).first(kNonceOffset)));
  EXPECT_FALSE(equal(BytesView(a).subspan(kNonceOffset, kNonceLength),
                     BytesView(b).subspan(kNonceOffset, kNonceLength)));
  EXPECT_FALSE(equal(BytesView(a).subspan(kHeaderLength), BytesView(b).subspan(kHeaderLength)));
  for (const Bytes* image : {&a, &b}) {
    auto opened = decrypt_vault(*image, fixture_key());
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(as_text(*opened), "same plaintext");
  }
}

TEST(Sealing, AnySingleBitFlipIsRefused) {
  const Bytes image = sealed("a sealed snapshot of some length");
  // Flip one bit in every byte in turn: the magic is refused before decryption, everything else
  // (salt, nonce, ciphertext, tag) fails authentication because the whole header is associated
  // data.
  for (std::size_t i = 0; i < image.size(); ++i) {
    Bytes damaged = image;
    damaged[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
    auto opened = decrypt_vault(damaged, fixture_key());
    ASSERT_FALSE(opened.has_value()) << "byte " << i;
    const ErrorKind expected =
        i < kMagicLength ? ErrorKind::InvalidVault : ErrorKind::VaultAuthenticationFailed;
    EXPECT_EQ(opened.error(), error(expected)) << "byte " << i;
  }
}

TEST(Sealing, SizeAndMagicAreCheckedBeforeThePassphrase) {
  const std::string short_passphrase(15, 'p');
  auto with_size = [](std::size_t size) {
    Bytes b(size, 0);
    std::memcpy(b.data(), kMagic.data(), kMagic.size());
    return b;
  };
  // Passes the size and magic check; its contents never matter here (no key is derived).
  const Bytes good = with_size(100);
  Bytes bad_magic = good;
  bad_magic[0] = 'X';

  struct Case {
    const char* name;
    Bytes image;
    std::string passphrase;
    ErrorKind expected;
  };
  const Case cases[] = {
      {"67 bytes", with_size(67), std::string(kPassphrase), ErrorKind::InvalidVault},
      {"4,194,373 bytes", with_size(4'194'373), std::string(kPassphrase), ErrorKind::InvalidVault},
      {"bad magic, short passphrase", bad_magic, short_passphrase, ErrorKind::InvalidVault},
      {"oversized, short passphrase", with_size(4'194'373), short_passphrase,
       ErrorKind::InvalidVault},
      {"valid file, 15-byte passphrase", good, short_passphrase, ErrorKind::InvalidPassphrase},
      {"valid file, 257-byte passphrase", good, std::string(257, 'p'),
       ErrorKind::InvalidPassphrase},
  };
  for (const Case& c : cases) {
    auto unsealed = unseal_vault(c.image, c.passphrase);
    ASSERT_FALSE(unsealed.has_value()) << c.name;
    EXPECT_EQ(unsealed.error(), error(c.expected)) << c.name;
  }

  // The extreme sizes that pass the size check reach decryption.
  const Bytes any_key(kKeyLength, 7);
  EXPECT_EQ(decrypt_vault(with_size(68), any_key).error(),
            error(ErrorKind::VaultAuthenticationFailed));
  EXPECT_EQ(decrypt_vault(with_size(4'194'372), any_key).error(),
            error(ErrorKind::VaultAuthenticationFailed));
}

TEST(Sealing, ChangedSaltDerivesAnotherKeyAndFailsAuthentication) {
  Bytes image = sealed("x");
  image[kSaltOffset + 3] ^= 0x10;
  auto unsealed = unseal_vault(image, kPassphrase);
  ASSERT_FALSE(unsealed.has_value());
  EXPECT_EQ(unsealed.error(), error(ErrorKind::VaultAuthenticationFailed));
}

TEST(Sealing, LargestPlaintextRoundTrips) {
  std::string plaintext(kMaxPlaintextLength, 'v');
  const Bytes image = sealed(plaintext);
  ASSERT_EQ(image.size(), kMaxFileLength);
  auto opened = decrypt_vault(image, fixture_key());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(as_text(*opened), plaintext);
}

}  // namespace
}  // namespace tovir::vault
