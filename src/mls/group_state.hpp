#pragma once
// The state a member keeps for a group, and the storage records of this layer: where each value
// lives in the KeyValueStorage (its key) and how it is encoded (its value).
//
// Every value starts with kRecordVersion (big-endian uint16) followed by the TLS encoding of the
// record, so that a later layout can be told apart from this one. Decoding is strict and checks
// that the parts of a record agree with each other (a group's private keys match its tree, the
// tree hashes to the value in the group context, the secret tree has the tree's leaf count, ...):
// a refilled storage whose values were damaged or mixed up is refused, never half-used.
//
// Keys are the TLS encoding of { opaque label<V>; opaque id<V>; } with one label per kind of
// record, so that kinds can never collide and a dump stays readable:
//   "mls signature key"   id = SignatureKeyId { uint16 scheme = 0x0807; opaque public_key<V>; }
//   "mls key package"     id = KeyPackageRef
//   "mls group"           id = group id: context, tree, private path keys, epoch secrets,
//                         transcript hashes, settings and the pending commit
//   "mls group ratchets"  id = group id: the secret tree with its sender ratchets, which changes
//                         with every message sent or received and is therefore kept apart

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/secure.hpp"
#include "mls/cipher_suite.hpp"
#include "mls/error.hpp"
#include "mls/group_context.hpp"
#include "mls/ratchet_tree.hpp"
#include "mls/secret_tree.hpp"
#include "mls/tree_types.hpp"
#include "mls/treekem.hpp"

namespace tovir::mls {

/// The version number in front of every value this layer writes.
inline constexpr std::uint16_t kRecordVersion = 1;
/// The signature scheme of every stored signature key pair: ed25519.
inline constexpr std::uint16_t kSignatureSchemeEd25519 = 0x0807;
/// Length of the random id of a group we create.
inline constexpr std::size_t kGroupIdLength = 16;

inline constexpr std::string_view kSignatureKeyLabel = "mls signature key";
inline constexpr std::string_view kKeyPackageLabel = "mls key package";
inline constexpr std::string_view kGroupLabel = "mls group";
inline constexpr std::string_view kGroupRatchetsLabel = "mls group ratchets";

// --- Keys ----------------------------------------------------------------------------------------

/// The storage key of the signature key pair whose public key is `public_key`.
Bytes signature_key_storage_key(BytesView public_key);
/// The storage key of the private keys of the key package with reference `ref`.
Bytes key_package_storage_key(BytesView ref);
/// True for the storage key of a key package's private keys (whatever its reference).
bool is_key_package_storage_key(BytesView key) noexcept;
/// The storage keys of a group's state and of its secret tree.
Bytes group_storage_key(BytesView group_id);
Bytes group_ratchets_storage_key(BytesView group_id);

// --- Signature keys and key packages -------------------------------------------------------------

[[nodiscard]] Expected<SecretBytes> encode_signature_key_record(const SignatureKeyPair& key_pair);
/// The key pair of a record; InvalidState when the record is damaged or holds another key than
/// `public_key`.
[[nodiscard]] Expected<SignatureKeyPair> decode_signature_key_record(BytesView value, BytesView public_key);

/// A key package of ours with the private keys of its init key and leaf encryption key.
struct KeyPackagePrivateKeys {
  KeyPackage key_package;
  SecretBytes init_private_key;
  SecretBytes encryption_private_key;

  static void fields(auto& self, auto& v) {
    v(self.key_package, self.init_private_key, self.encryption_private_key);
  }

  /// The init key pair and the leaf's encryption key pair, each public half as the package
  /// states it: that the halves belong together is checked once, when the record is stored.
  HpkeKeyPair init_key_pair() const { return {init_private_key, key_package.init_key}; }
  HpkeKeyPair encryption_key_pair() const {
    return {encryption_private_key, key_package.leaf_node.encryption_key};
  }
};

[[nodiscard]] Expected<SecretBytes> encode_key_package_record(const KeyPackagePrivateKeys& record);
/// InvalidState when the record is damaged (a private key of the wrong length included).
[[nodiscard]] Expected<KeyPackagePrivateKeys> decode_key_package_record(BytesView value);
/// InvalidState when a private key of `record` does not belong to the public key its package
/// states (two scalar multiplications; for records about to be stored).
[[nodiscard]] Expected<void> check_key_package_private_keys(const KeyPackagePrivateKeys& record);

// --- Groups --------------------------------------------------------------------------------------

/// Choices made when the group was created.
struct GroupSettings {
  std::uint8_t ratchet_tree_in_welcome = 1;  // 1: Welcome messages carry the tree
  std::uint32_t padding_block = 0;           // 0: application messages are not padded
  std::uint32_t max_past_epochs = 0;         // 0: only the current epoch is decrypted
  RatchetPolicy ratchet_policy;

  static void fields(auto& self, auto& v) {
    v(self.ratchet_tree_in_welcome, self.padding_block, self.max_past_epochs, self.ratchet_policy);
  }
  friend bool operator==(const GroupSettings&, const GroupSettings&) = default;
};

/// What a member keeps of one epoch, beyond its secret tree.
struct EpochState {
  GroupContext context;
  RatchetTree tree;
  /// The own leaf's key and the keys of the parent nodes above it that we know.
  TreePrivateKeys keys;
  Bytes interim_transcript_hash;
  Bytes confirmation_tag;
  /// The epoch secrets still needed: the next epoch's input, the sender-data secret of
  /// encrypted messages, and those an application may ask for later (exporter, membership key,
  /// resumption PSK, epoch authenticator).
  SecretBytes init_secret;
  SecretBytes sender_data_secret;
  SecretBytes exporter_secret;
  SecretBytes membership_key;
  SecretBytes resumption_psk;
  SecretBytes epoch_authenticator;

  LeafIndex own_leaf() const noexcept { return keys.own_leaf(); }
};

/// A commit we created and have not merged yet: the state of the epoch it starts.
struct PendingCommit {
  EpochState next;
  SecretBytes encryption_secret;  // root of the next epoch's secret tree
};

/// Everything kept for a group.
struct GroupData {
  GroupSettings settings;
  EpochState epoch;
  SecretTree secret_tree;
  std::optional<PendingCommit> pending_commit;
};

/// The "mls group" record (everything but the secret tree). Secret.
[[nodiscard]] Expected<SecretBytes> encode_group_record(const GroupData& group);
/// The "mls group ratchets" record. Secret.
[[nodiscard]] Expected<SecretBytes> encode_group_ratchets_record(const SecretTree& secret_tree);
/// The group from its two records; InvalidState when they are damaged, of another version, or
/// disagree with each other.
[[nodiscard]] Expected<GroupData> decode_group_records(BytesView group_record, BytesView ratchets_record);

}  // namespace tovir::mls
