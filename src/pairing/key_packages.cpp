#include "pairing/key_packages.hpp"

#include <variant>

#include "mls/key_package.hpp"
#include "unlocked/fingerprint.hpp"
#include "unlocked/handle.hpp"

namespace tovir::pairing {

Result<Bytes> key_package(const ReadOnly& vault) {
  if (vault.paired()) return fail(ErrorKind::AlreadyPaired);
  return vault.current().key_package;
}

Result<mls::ValidatedKeyPackage> validated_package(std::string_view own_handle, BytesView bytes,
                                                   std::string_view peer) {
  if (!valid_handle(peer) || same_handle_exact(peer, own_handle) ||
      bytes.size() > kMaxMessageSize) {
    return fail(ErrorKind::InvalidHandle);
  }
  auto message = mls::decode_message(bytes);
  if (!message) return fail(ErrorKind::RejectedEnvelope);
  const auto* package = std::get_if<mls::KeyPackage>(&message->message);
  if (package == nullptr) return fail(ErrorKind::RejectedEnvelope);
  auto validated = mls::validate_key_package(*package, now_seconds());
  if (!validated) return fail(ErrorKind::RejectedEnvelope);
  const Bytes* identity = validated->credential().basic_identity();
  if (validated->cipher_suite() != mls::kCipherSuite || identity == nullptr ||
      !equal(*identity, as_bytes(peer))) {
    return fail(ErrorKind::IdentityMismatch);
  }
  return std::move(*validated);
}

Result<std::string> inspect_key_package(const ReadOnly& vault, BytesView bytes,
                                        std::string_view peer) {
  auto validated = validated_package(vault.snapshot().handle, bytes, peer);
  if (!validated) return fail(validated.error());
  return fingerprint(validated->signature_key());
}

bool offered_package_expired(BytesView message, std::uint64_t now) {
  auto package = mls::decode_key_package_message(message);
  if (!package) return true;
  const auto* source = std::get_if<mls::KeyPackageSource>(&package->leaf_node.source);
  return source == nullptr || source->lifetime.not_after < now;
}

Result<Bytes> new_key_package(Transaction& tx, CoreError on_failure) {
  auto package = mls::create_key_package(tx.provider(), as_bytes(tx.client().snapshot().handle),
                                         tx.signer(), now_seconds());
  if (!package) return tx.abandon(on_failure);
  return std::move(*package);
}

}  // namespace tovir::pairing
