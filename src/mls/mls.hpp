#pragma once
// The application-facing API of the MLS layer: what a client needs to pair two parties in a
// two-member group and exchange application messages, with all state in a key-value storage that
// the application can dump and refill.
//
// Everything a client keeps lives in its Provider's KeyValueStorage: signature key pairs (by
// public key), the private keys of its key packages (by key package reference), and each group's
// whole state (by group id), as versioned records of this layer. Operations write their changes
// to the storage as soon as they make them (a group is written through on every change), so a
// dump taken after an operation holds everything, and reloading a group from a refilled storage
// continues exactly where it was. An operation that fails may already have written some changes;
// callers that need all-or-nothing behaviour restore an earlier dump.
//
// Times are seconds since the Unix epoch, passed in by the caller.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/secure.hpp"
#include "mls/cipher_suite.hpp"
#include "mls/error.hpp"
#include "mls/messages.hpp"
#include "mls/storage.hpp"
#include "mls/tree_types.hpp"

namespace tovir::mls {

/// The cryptographic provider (stateless for suite 1) together with a client's storage.
class Provider {
 public:
  Provider() = default;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  KeyValueStorage& storage() noexcept { return storage_; }
  const KeyValueStorage& storage() const noexcept { return storage_; }

 private:
  KeyValueStorage storage_;
};

// --- Messages ------------------------------------------------------------------------------------

/// Decodes exactly one MLSMessage from `bytes`: any decoding error, a protocol version other than
/// MLS 1.0, or bytes left over after the message is an error.
[[nodiscard]] Expected<MlsMessage> decode_message(BytesView bytes);

/// Serializes an MLSMessage.
[[nodiscard]] Expected<Bytes> encode_message(const MlsMessage& message);

// --- Signature keys ------------------------------------------------------------------------------

/// Stores `key_pair` under the identifier derived from its public key and the Ed25519 scheme.
[[nodiscard]] Expected<void> store_signature_key_pair(Provider& provider, const SignatureKeyPair& key_pair);

/// The key pair stored for `public_key`; nullopt when there is none.
[[nodiscard]] Expected<std::optional<SignatureKeyPair>> load_signature_key_pair(const Provider& provider,
                                                                  BytesView public_key);

// --- Key packages --------------------------------------------------------------------------------

/// Builds a key package with this layer's profile (basic credential over `identity`, the
/// signer's public key as leaf signature key, capabilities versions {1}, cipher suites {1,2,3},
/// credentials {basic}, lifetime [now - 3600, now + 7257600], no extensions), signs it, stores its
/// private init and encryption keys under its reference, and returns it serialized as an
/// MLSMessage (wire format mls_key_package).
[[nodiscard]] Expected<Bytes> create_key_package(Provider& provider, BytesView identity,
                                   const SignatureKeyPair& signer, std::uint64_t now);

/// Deletes the stored private keys of every key package of this client except those in
/// `offered` (serialized key package messages, as create_key_package returned them) whose
/// lifetime has not ended at `now`. Returns how many were deleted. Entries of `offered` that are
/// not key package messages keep nothing.
[[nodiscard]] Expected<std::size_t> retain_key_packages(Provider& provider,
                                                        std::span<const BytesView> offered,
                                                        std::uint64_t now);

/// A key package that passed validation; only validate_key_package makes one.
class ValidatedKeyPackage {
 public:
  const KeyPackage& key_package() const noexcept { return key_package_; }
  CipherSuite cipher_suite() const noexcept { return key_package_.cipher_suite; }
  const Credential& credential() const noexcept { return key_package_.leaf_node.credential; }
  const Bytes& signature_key() const noexcept { return key_package_.leaf_node.signature_key; }

 private:
  friend Expected<ValidatedKeyPackage> validate_key_package(const KeyPackage&, std::uint64_t);
  explicit ValidatedKeyPackage(KeyPackage kp) : key_package_(std::move(kp)) {}
  KeyPackage key_package_;
};

/// Validates a key package received from outside as RFC 9420 requires (its signature, version,
/// cipher suite, lifetime at `now`, and its leaf node). Packages of our suite 0x0001 and of suite
/// 0x0003 (the same signatures, hash and KEM, another AEAD) are checked and accepted;
/// cipher_suite() tells them apart, and only 0x0001 packages can be added to a group. Any other
/// suite cannot be verified here and is refused (InvalidValue). The credential type is not
/// restricted beyond what the leaf's capabilities must cover: callers decide which credentials
/// they accept.
[[nodiscard]] Expected<ValidatedKeyPackage> validate_key_package(const KeyPackage& key_package,
                                                   std::uint64_t now);

// --- Groups --------------------------------------------------------------------------------------

struct Member {
  std::uint32_t leaf_index = 0;
  Credential credential;
  Bytes signature_key;
};

/// What processing a received message reports. Proposals and commits are reported, never
/// applied.
struct ProcessedMessage {
  ContentType content_type = ContentType::Application;
  std::uint32_t sender_leaf = 0;
  Credential sender_credential;
  SecretBytes application_data;  // application messages only
};

class Group {
 public:
  /// A new group with a random 16-byte id at epoch 0, its only member the creator (basic
  /// credential over `identity`, signer's public key). Default settings: the ratchet_tree
  /// extension is sent in Welcome messages, no padding, no past-epoch decryption, ratchet
  /// tolerance 5 and forward distance 1000.
  [[nodiscard]] static Expected<Group> create(Provider& provider, const SignatureKeyPair& signer,
                                BytesView identity, std::uint64_t now);

  /// A group joined from `welcome`, using whichever of this client's stored key packages it is
  /// addressed to; the ratchet tree must be in the GroupInfo's ratchet_tree extension. Checks
  /// what RFC 9420 §12.4.3.1 asks: the cipher suite and version against the key package, the
  /// GroupContext's extensions (no type twice, all supported by every leaf), the GroupInfo
  /// signature by its signer's leaf, a group id not held yet, the tree (hash, parent hashes,
  /// unmerged leaves, every leaf, unique keys), our own leaf exactly as in the key package, and
  /// the confirmation tag. Welcomes that need a PSK are refused. The key package's private keys
  /// are consumed; a refused Welcome changes nothing.
  [[nodiscard]] static Expected<Group> join(Provider& provider, const Welcome& welcome, std::uint64_t now);
  /// As above, but only with the key package stored under `key_package_ref`: a Welcome that is
  /// not addressed to it is refused (InvalidValue), whichever other key packages it names.
  [[nodiscard]] static Expected<Group> join(Provider& provider, const Welcome& welcome,
                                            BytesView key_package_ref, std::uint64_t now);

  /// The group stored under `group_id`; nullopt when there is none.
  [[nodiscard]] static Expected<std::optional<Group>> load(const Provider& provider, BytesView group_id);

  /// Deletes all of the group's state from the storage (tree, context, secrets, transcript
  /// hashes, own leaf data, pending commit and proposals, its encryption key pairs).
  [[nodiscard]] static Expected<void> remove(Provider& provider, BytesView group_id);

  /// Commits an Add proposal for `key_package` (by value, no update path) and returns the
  /// Welcome, serialized as an MLSMessage, whose GroupInfo carries the ratchet_tree extension.
  /// The commit stays pending until merge_pending_commit. Only the group's sole member may add
  /// (the commit itself is not returned, so other members could not follow); otherwise, and
  /// while a commit is pending, InvalidState.
  [[nodiscard]] Expected<Bytes> add_member(Provider& provider, const SignatureKeyPair& signer,
                             const ValidatedKeyPackage& key_package);
  /// Moves the group to the epoch of its pending commit.
  [[nodiscard]] Expected<void> merge_pending_commit(Provider& provider);

  /// An application message of the current epoch from the own leaf (empty authenticated data,
  /// no padding), serialized as an MLSMessage (wire format mls_private_message). Fails when the
  /// group has a pending commit or pending proposals.
  [[nodiscard]] Expected<Bytes> create_application_message(Provider& provider, const SignatureKeyPair& signer,
                                             BytesView application_data);

  /// Decrypts and verifies a PrivateMessage of this group's current epoch: sender data, sender
  /// membership, generation within the ratchet window, content, signature.
  [[nodiscard]] Expected<ProcessedMessage> process_message(Provider& provider, const PrivateMessage& message);

  /// How many application messages this member has sent in the current epoch since `own`, one
  /// of its own application messages of this epoch. InvalidValue when `own` is not one (another
  /// group, epoch, content type or sender); AuthenticationFailed when its sender data does not
  /// decrypt.
  [[nodiscard]] Expected<std::uint32_t> own_messages_since(const PrivateMessage& own) const;

  const Bytes& group_id() const noexcept;
  CipherSuite cipher_suite() const noexcept;
  std::uint64_t epoch() const noexcept;
  std::uint32_t own_leaf() const noexcept;
  /// Leaves of the ratchet tree, blank ones included (a power of two).
  std::uint32_t leaf_count() const noexcept;
  /// The members in leaf order.
  std::vector<Member> members() const;

  Group(Group&&) noexcept;
  Group& operator=(Group&&) noexcept;
  ~Group();

 private:
  struct State;
  explicit Group(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tovir::mls
