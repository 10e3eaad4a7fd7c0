#include "vault/xchacha.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <climits>
#include <cstring>
#include <memory>

#include "crypto/library.hpp"
#include "crypto/openssl_cipher.hpp"

namespace tovir::vault {

namespace {

static_assert(kXChaChaKeyLength == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(kXChaChaNonceLength == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kXChaChaTagLength == crypto_aead_xchacha20poly1305_ietf_ABYTES);

constexpr std::size_t kHChaChaInputLength = crypto_core_hchacha20_INPUTBYTES;  // 16
constexpr std::size_t kIetfNonceLength = 12;
constexpr std::size_t kIetfNonceZeros = kIetfNonceLength - (kXChaChaNonceLength - kHChaChaInputLength);
// EVP lengths are ints: feed larger inputs in pieces.
constexpr std::size_t kMaxEvpChunk = std::size_t{1} << 30;

// The ChaCha20-Poly1305 key and nonce for one XChaCha nonce. The subkey is a copy of key
// material and is wiped when this goes out of scope.
struct IetfParameters {
  std::array<std::uint8_t, kXChaChaKeyLength> key{};
  std::array<std::uint8_t, kIetfNonceLength> nonce{};

  IetfParameters(BytesView xkey, BytesView xnonce) noexcept {
    crypto_core_hchacha20(key.data(), xnonce.data(), xkey.data(), nullptr);
    std::memcpy(nonce.data() + kIetfNonceZeros, xnonce.data() + kHChaChaInputLength,
                kIetfNonceLength - kIetfNonceZeros);
  }
  ~IetfParameters() { sodium_memzero(key.data(), key.size()); }
  IetfParameters(const IetfParameters&) = delete;
  IetfParameters& operator=(const IetfParameters&) = delete;
};

// Feeds `data` to the cipher (as associated data when `out` is null).
bool update(EVP_CIPHER_CTX* ctx, bool encrypt, BytesView data, std::uint8_t* out) noexcept {
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t piece = std::min(kMaxEvpChunk, data.size() - done);
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out ? out + done : nullptr, &written,
                                               data.data() + done, static_cast<int>(piece))
                           : EVP_DecryptUpdate(ctx, out ? out + done : nullptr, &written,
                                               data.data() + done, static_cast<int>(piece));
    if (ok != 1 || static_cast<std::size_t>(written) != piece) return false;
    done += piece;
  }
  return true;
}

// Sets up a context for one message; null when OpenSSL cannot be used.
crypto::CipherContext start(bool encrypt, const IetfParameters& p,
                            BytesView associated_data) noexcept {
  const EVP_CIPHER* cipher = crypto::cipher(crypto::Cipher::ChaCha20Poly1305);
  if (cipher == nullptr) return nullptr;
  crypto::CipherContext ctx = crypto::new_cipher_context();
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, p.key.data(), p.nonce.data(),
                        encrypt ? 1 : 0) != 1 ||
      !update(ctx.get(), encrypt, associated_data, nullptr)) {
    return nullptr;
  }
  return ctx;
}

enum class OpenResult { Opened, Refused, Unavailable };

bool openssl_seal(const IetfParameters& p, BytesView associated_data, BytesView plaintext,
                  std::uint8_t* out) noexcept {
  crypto::CipherContext ctx = start(true, p, associated_data);
  int final_length = 0;
  return ctx && update(ctx.get(), true, plaintext, out) &&
         EVP_EncryptFinal_ex(ctx.get(), out + plaintext.size(), &final_length) == 1 &&
         final_length == 0 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kXChaChaTagLength),
                             out + plaintext.size()) == 1;
}

OpenResult openssl_open(const IetfParameters& p, BytesView associated_data, BytesView ciphertext,
                        BytesView tag, std::uint8_t* out) noexcept {
  crypto::CipherContext ctx = start(false, p, associated_data);
  std::array<std::uint8_t, kXChaChaTagLength> expected{};
  std::memcpy(expected.data(), tag.data(), expected.size());
  if (!ctx ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(expected.size()),
                          expected.data()) != 1 ||
      !update(ctx.get(), false, ciphertext, out)) {
    return OpenResult::Unavailable;
  }
  int final_length = 0;
  return EVP_DecryptFinal_ex(ctx.get(), out + ciphertext.size(), &final_length) == 1
             ? OpenResult::Opened
             : OpenResult::Refused;
}

}  // namespace

void xchacha_seal(BytesView key, BytesView nonce, BytesView associated_data, BytesView plaintext,
                  std::uint8_t* out) noexcept {
  crypto::init_libraries();
  {
    const IetfParameters p(key, nonce);
    if (openssl_seal(p, associated_data, plaintext, out)) return;
  }
  unsigned long long sealed_length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out, &sealed_length, plaintext.data(), plaintext.size(), associated_data.data(),
      associated_data.size(), nullptr, nonce.data(), key.data());
}

bool xchacha_open(BytesView key, BytesView nonce, BytesView associated_data, BytesView sealed,
                  std::uint8_t* out) noexcept {
  if (sealed.size() < kXChaChaTagLength) return false;
  crypto::init_libraries();
  const std::size_t length = sealed.size() - kXChaChaTagLength;
  OpenResult result;
  {
    const IetfParameters p(key, nonce);
    result = openssl_open(p, associated_data, sealed.first(length), sealed.subspan(length), out);
  }
  if (result == OpenResult::Unavailable) {
    unsigned long long opened_length = 0;
    result = crypto_aead_xchacha20poly1305_ietf_decrypt(
                 out, &opened_length, nullptr, sealed.data(), sealed.size(), associated_data.data(),
                 associated_data.size(), nonce.data(), key.data()) == 0
                 ? OpenResult::Opened
                 : OpenResult::Refused;
  }
  if (result != OpenResult::Opened) {
    // OpenSSL decrypts before it checks the tag: never leave unauthenticated plaintext behind.
    if (length != 0) sodium_memzero(out, length);
    return false;
  }
  return true;
}

}  // namespace tovir::vault
