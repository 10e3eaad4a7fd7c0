#include "crypto/sha256.hpp"

#include <sodium.h>

#include <new>

#include "crypto/library.hpp"

namespace tovir::crypto {

namespace {

static_assert(crypto_hash_sha256_BYTES == kSha256Length);

crypto_hash_sha256_state* state_at(std::uint8_t* raw) noexcept {
  return std::launder(reinterpret_cast<crypto_hash_sha256_state*>(raw));
}

}  // namespace

Sha256Digest sha256(BytesView data) noexcept {
  init_libraries();
  Sha256Digest digest{};
  crypto_hash_sha256(digest.data(), data.data(), data.size());
  return digest;
}

Sha256::Sha256() noexcept {
  static_assert(sizeof(crypto_hash_sha256_state) == kStateSize);
  static_assert(alignof(crypto_hash_sha256_state) <= 8);
  init_libraries();
  crypto_hash_sha256_init(::new (state_.data()) crypto_hash_sha256_state);
}

Sha256::~Sha256() { sodium_memzero(state_.data(), state_.size()); }

Sha256& Sha256::update(BytesView data) noexcept {
  crypto_hash_sha256_update(state_at(state_.data()), data.data(), data.size());
  return *this;
}

Sha256Digest Sha256::finish() noexcept {
  Sha256Digest digest{};
  crypto_hash_sha256_final(state_at(state_.data()), digest.data());
  return digest;
}

}  // namespace tovir::crypto
