// Messages, signature keys and key packages of the application-facing API (groups are in
// group.cpp).

#include "mls/mls.hpp"

#include <algorithm>
#include <utility>

#include "mls/codec.hpp"
#include "mls/group_ops.hpp"
#include "mls/group_state.hpp"
#include "mls/key_package.hpp"

namespace tovir::mls {

// --- Messages ------------------------------------------------------------------------------------

Expected<MlsMessage> decode_message(BytesView bytes) {
  return tls::decode<MlsMessage>(bytes);  // refuses any protocol version but MLS 1.0
}

Expected<Bytes> encode_message(const MlsMessage& message) {
  return tls::encode(message);
}

// --- Signature keys ------------------------------------------------------------------------------

Expected<void> store_signature_key_pair(Provider& provider, const SignatureKeyPair& key_pair) {
  // The record is encoded before the write guard is taken, so a key pair that fails to encode
  // returns its error with the storage untouched.
  auto value = encode_signature_key_record(key_pair);
  if (!value) return fail(value.error());
  auto guard = provider.storage().write();
  if (guard.broken()) return fail(Error::InvalidState);
  guard.put(signature_key_storage_key(key_pair.public_key()), std::move(*value));
  return {};
}

Expected<std::optional<SignatureKeyPair>> load_signature_key_pair(const Provider& provider,
                                                                  BytesView public_key) {
  // Declared outside the inner scope so that the read guard is released before the record is
  // decoded; only the lookup runs while it is held.
  std::optional<SecretBytes> value;
  {
    const auto guard = provider.storage().read();
    value = guard.get(signature_key_storage_key(public_key));
  }
  // A key that is not stored is a success holding nullopt, while a record that does not decode is
  // an error, so callers have to test both levels.
  if (!value) return std::optional<SignatureKeyPair>{};
  auto pair = decode_signature_key_record(*value, public_key);
  if (!pair) return fail(pair.error());
  return std::optional<SignatureKeyPair>{std::move(*pair)};
}

// --- Key packages --------------------------------------------------------------------------------

Expected<void> store_key_package_private_keys(Provider& provider, const KeyPackagePrivateKeys& keys) {
  // The reference, the encoded record and the check of the private keys all come before the write
  // guard, so a failure in one of them leaves the storage unchanged.
  auto ref = key_package_ref(keys.key_package);
  if (!ref) return fail(ref.error());
  auto value = encode_key_package_record(keys);
  if (!value) return fail(value.error());
  // Only private keys that belong to the package are stored: reading the record later trusts it.
  if (auto check = check_key_package_private_keys(keys); !check) return fail(Error::InvalidValue);
  auto guard = provider.storage().write();
  if (guard.broken()) return fail(Error::InvalidState);
  guard.put(key_package_storage_key(*ref), std::move(*value));
  return {};
}

Expected<Bytes> create_key_package(Provider& provider, BytesView identity,
                                   const SignatureKeyPair& signer, std::uint64_t now) {
  auto created = mls::create_key_package(identity, signer, now);
  if (!created) return fail(created.error());
  // Only the package and the two private keys are moved out of `created`. Its `ref` and `message`
  // stay intact and are used below as the storage key and the result.
  KeyPackagePrivateKeys keys{std::move(created->key_package), std::move(created->init_private_key),
                             std::move(created->encryption_private_key)};
  auto value = encode_key_package_record(keys);
  if (!value) return fail(value.error());
  // The message is handed out only after the private keys are stored, so a caller does not get a
  // package to publish when the storage refused its keys.
  auto guard = provider.storage().write();
  if (guard.broken()) return fail(Error::InvalidState);
  guard.put(key_package_storage_key(created->ref), std::move(*value));
  return std::move(created->message);
}

Expected<std::size_t> retain_key_packages(Provider& provider, std::span<const BytesView> offered,
                                          std::uint64_t now) {
  // Works in two phases: first the storage keys of the packages to keep are computed from
  // `offered` alone, then every other key package record is erased. A reference that cannot be
  // computed returns before the first erase, and an empty `offered` deletes all key package
  // records.
  std::vector<Bytes> keep;
  keep.reserve(offered.size());
  for (BytesView message : offered) {
    auto key_package = decode_key_package_message(message);
    if (!key_package) continue;
    const auto* source = std::get_if<KeyPackageSource>(&key_package->leaf_node.source);
    // The end of the lifetime is inclusive: with `not_after` 1000 a package is kept at `now` 1000
    // and deleted at 1001.
    if (source == nullptr || source->lifetime.not_after < now) continue;
    auto ref = key_package_ref(*key_package);
    if (!ref) return fail(ref.error());
    keep.push_back(key_package_storage_key(*ref));
  }
  auto guard = provider.storage().write();
  if (guard.broken()) return fail(Error::InvalidState);
  // Stale keys are collected first and erased in a second pass, so no record is removed while the
  // key list is being walked.
  std::vector<Bytes> stale;
  for (Bytes& key : guard.keys()) {
    // The storage also holds signature keys and groups; without this test their records would
    // count as stale and be deleted.
    if (!is_key_package_storage_key(key)) continue;
    if (std::find(keep.begin(), keep.end(), key) == keep.end()) stale.push_back(std::move(key));
  }
  for (const Bytes& key : stale) guard.erase(key);
  return stale.size();
}

Expected<ValidatedKeyPackage> validate_key_package(const KeyPackage& key_package,
                                                   std::uint64_t now) {
  if (auto s = check_key_package(key_package, now); !s) return fail(to_error(s.error()));
  // Reached only when check_key_package succeeded. The constructor is private and befriends this
  // function alone, so holding a ValidatedKeyPackage shows that the check was passed.
  return ValidatedKeyPackage(key_package);
}

}  // namespace tovir::mls
