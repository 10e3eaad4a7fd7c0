#pragma once
// Reads and writes vault.tovir with libsodium directly, independently of the worker's own code,
// so tests check the file format itself: magic, salt, nonce, XChaCha20-Poly1305 over the
// snapshot JSON with the 52-byte header as associated data, key from Argon2id.

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovir::testing {

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

struct SealedVault {
  std::vector<std::uint8_t> salt;  // 16 bytes
  std::vector<std::uint8_t> key;   // 32 bytes
  std::string json;                // the snapshot

  static constexpr std::size_t kHeader = 52;

  /// Opens the file at `path` with `passphrase`; nullopt when it does not authenticate.
  static std::optional<SealedVault> open(const std::filesystem::path& path,
                                         const std::string& passphrase) {
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    const auto file = read_file(path);
    if (file.size() < kHeader + 16 || std::string(file.begin(), file.begin() + 12) != "TOVIRVAULT01") {
      return std::nullopt;
    }
    SealedVault v;
    v.salt.assign(file.begin() + 12, file.begin() + 28);
    v.key.resize(32);
    if (crypto_pwhash(v.key.data(), 32, passphrase.data(), passphrase.size(), v.salt.data(), 3,
                      33554432, crypto_pwhash_ALG_ARGON2ID13) != 0) {
      throw std::runtime_error("pwhash");
    }
    std::vector<std::uint8_t> plain(file.size() - kHeader - 16);
    unsigned long long plain_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            plain.data(), &plain_len, nullptr, file.data() + kHeader, file.size() - kHeader,
            file.data(), kHeader, file.data() + 28, v.key.data()) != 0) {
      return std::nullopt;
    }
    v.json.assign(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(plain_len));
    return v;
  }

  /// Seals `json` with this salt and key and a fresh nonce into `path`.
  void write(const std::filesystem::path& path) const {
    std::vector<std::uint8_t> file(kHeader + json.size() + 16);
    std::copy_n("TOVIRVAULT01", 12, file.begin());
    std::copy(salt.begin(), salt.end(), file.begin() + 12);
    randombytes_buf(file.data() + 28, 24);
    unsigned long long out_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        file.data() + kHeader, &out_len, reinterpret_cast<const std::uint8_t*>(json.data()),
        json.size(), file.data(), kHeader, nullptr, file.data() + 28, key.data());
    write_file(path, file);
  }
};

}  // namespace tovir::testing
