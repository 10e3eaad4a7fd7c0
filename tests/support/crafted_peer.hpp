#pragma once
// A peer that is not one of our workers: an RFC 9420 client built in the test from the MLS layer's
// parts, which chooses the sizes of everything it hands over: the group id, the group context
// extensions and the width of the tree of the groups it invites into, and the credential,
// capabilities and extensions of its own leaf. It invites a worker (a Welcome for the worker's key
// package), can be invited by one (its key package), and then exchanges frames like any member.
//
// With the default shape it behaves like a plain peer of another implementation (a 32-byte group
// id, a two-leaf tree, a plain leaf); ordinary_implementation() is the shape of another
// implementation's defaults, GREASE and all.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.hpp"
#include "crypto/sha256.hpp"
#include "mls/codec.hpp"
#include "mls/group_state.hpp"
#include "mls/key_package.hpp"
#include "mls/key_schedule.hpp"
#include "mls/leaf_node.hpp"
#include "mls/mls.hpp"
#include "mls/ratchet_tree.hpp"
#include "mls/transcript.hpp"
#include "mls/welcome.hpp"

namespace tovir::testing {

/// What the peer chooses.
struct PeerShape {
  std::size_t group_id_length = 32;
  std::vector<mls::Extension> group_extensions;
  /// Leaves of the tree of a group it creates: itself at the first, the invitee at the last, blank
  /// leaves between (a group that lost members).
  std::uint32_t tree_leaves = 2;
  /// The identity of its credential; empty for its handle.
  Bytes identity;
  /// The capabilities of its leaf; nullopt for ours (versions, suites and credentials we list).
  std::optional<mls::Capabilities> capabilities;
  /// Values added to each capability list of its leaf (unknown ones, as GREASE adds).
  std::size_t extra_capabilities = 0;
  std::vector<mls::Extension> leaf_extensions;
  std::vector<mls::Extension> key_package_extensions;
  /// Extensions of the GroupInfo in its Welcomes, beside the ratchet tree.
  std::vector<mls::Extension> group_info_extensions;
};

/// An extension of an unknown (GREASE) type carrying `size` bytes. Leaf and key package extensions
/// of unknown types are tolerated; capability lists advertise them where needed.
inline mls::Extension filler_extension(std::size_t size, mls::ExtensionType type = 0x0a0a) {
  return mls::Extension{type, Bytes(size, 0x5a)};
}

/// GREASE values (RFC 9420 section 13.5): reserved in every registry, never a real value.
inline constexpr std::uint16_t kGrease[] = {0x0a0a, 0x1a1a, 0x2a2a, 0x3a3a, 0x4a4a, 0x5a5a,
                                            0x6a6a, 0x7a7a, 0x8a8a, 0x9a9a, 0xaaaa, 0xbaba,
                                            0xcaca, 0xdada, 0xeaea};

/// The capabilities of another implementation's default leaf: every registered cipher suite and
/// twelve it knows beyond them (19), basic and X.509 credentials, two extension types and a
/// proposal type of its own, and GREASE values in every list (four among the suites, two in the
/// others): 37 values, 79 bytes encoded.
inline mls::Capabilities ordinary_capabilities() {
  mls::Capabilities c;
  c.versions = {mls::ProtocolVersion::Mls10, static_cast<mls::ProtocolVersion>(kGrease[0]),
                static_cast<mls::ProtocolVersion>(kGrease[9])};
  for (std::uint16_t suite = 0x0001; suite <= 0x0013; ++suite) {
    c.cipher_suites.push_back(static_cast<mls::CipherSuite>(suite));
  }
  for (const std::size_t g : {1u, 4u, 7u, 12u}) {
    c.cipher_suites.push_back(static_cast<mls::CipherSuite>(kGrease[g]));
  }
  c.extensions = {0x000a, 0xf001, kGrease[2], kGrease[5]};
  c.proposals = {static_cast<mls::ProposalType>(0x0008), static_cast<mls::ProposalType>(kGrease[3]),
                 static_cast<mls::ProposalType>(kGrease[13])};
  c.credentials = {mls::CredentialType::Basic, mls::CredentialType::X509,
                   static_cast<mls::CredentialType>(kGrease[6]),
                   static_cast<mls::CredentialType>(kGrease[11])};
  return c;
}

/// A default key package and leaf of another RFC 9420 implementation: ordinary_capabilities(), an
/// application id and an empty GREASE extension in the leaf, a last-resort marker and a GREASE
/// extension of 300 random bytes (the RFC lets its size be random) in the key package, and a
/// GREASE extension in the GroupInfo of its Welcomes.
inline PeerShape ordinary_implementation() {
  PeerShape s;
  s.capabilities = ordinary_capabilities();
  s.leaf_extensions = {mls::Extension{mls::kExtensionApplicationId, Bytes(16, 0x42)},
                       mls::Extension{kGrease[2], {}}};
  s.key_package_extensions = {mls::Extension{0x000a, {}}, mls::Extension{kGrease[8], Bytes(300, 0x5a)}};
  s.group_info_extensions = {mls::Extension{kGrease[10], Bytes(100, 0x5a)}};
  return s;
}

/// Capabilities that encode to exactly `size` bytes (at least 15): ours, with unknown cipher
/// suites added and, where the size needs an odd number of length-prefix bytes, 32 unknown
/// extension types (whose list then takes a two-byte prefix).
inline mls::Capabilities capabilities_of_encoded_size(std::size_t size) {
  for (const std::size_t extensions : {std::size_t{0}, std::size_t{32}}) {
    for (std::size_t suites = 0; suites <= size / 2; ++suites) {
      mls::Capabilities c = mls::default_capabilities();
      for (std::size_t i = 0; i < extensions; ++i) {
        c.extensions.push_back(static_cast<mls::ExtensionType>(0xf100 + i));
      }
      for (std::size_t i = 0; i < suites; ++i) {
        c.cipher_suites.push_back(static_cast<mls::CipherSuite>(0xf000 + i));
      }
      const auto encoded = mls::tls::encoded_size(c);
      if (encoded && *encoded == size) return c;
      if (encoded && *encoded > size) break;
    }
  }
  throw std::invalid_argument("no capabilities of that size");
}

class CraftedPeer {
 public:
  CraftedPeer(std::string handle, PeerShape shape, std::uint64_t now)
      : handle_(std::move(handle)), shape_(std::move(shape)), now_(now),
        signer_(mls::SignatureKeyPair::generate()) {
    if (!mls::store_signature_key_pair(provider_, signer_)) throw std::runtime_error("signer");
  }

  const std::string& handle() const { return handle_; }
  /// The fingerprint a worker shows for this peer: SHA-256 over the identity label, a zero byte
  /// and its signature key, in hex.
  std::string fingerprint() const {
    static constexpr std::uint8_t kSeparator[] = {0x00};
    crypto::Sha256 hash;
    hash.update(as_bytes(std::string_view("tovir identity v1"))).update(kSeparator);
    hash.update(signer_.public_key());
    return to_hex(hash.finish());
  }

  /// Its key package, as a worker's `inspect` and `invite` take it; its private keys are kept so
  /// that it can join the Welcome made for it.
  Bytes key_package() {
    auto created = mls::create_key_package(identity(), signer_, now_);
    if (!created) throw std::runtime_error("key package");
    mls::KeyPackage& kp = created->key_package;
    shape_leaf(kp.leaf_node);
    kp.extensions = shape_.key_package_extensions;
    check(mls::sign_key_package(kp, signer_).has_value());
    auto ref = mls::key_package_ref(kp);
    check(ref.has_value());
    auto record = mls::encode_key_package_record(mls::KeyPackagePrivateKeys{
        kp, created->init_private_key, created->encryption_private_key});
    check(record.has_value());
    provider_.storage().write().put(mls::key_package_storage_key(*ref), std::move(*record));
    auto message = mls::encode_key_package_message(kp);
    check(message.has_value());
    return *message;
  }

  /// Joins the group of a Welcome made for its key package.
  void join(BytesView welcome_message) {
    auto message = mls::decode_message(welcome_message);
    check(message.has_value());
    auto group = mls::Group::join(provider_, std::get<mls::Welcome>(message->message), now_);
    if (!group) throw std::runtime_error("join");
    group_.emplace(std::move(*group));
  }

  /// A Welcome into a new group of this peer's shape for the worker whose key package message is
  /// `key_package_message`. The peer is a member of that group from then on.
  Bytes invite(BytesView key_package_message) {
    auto decoded = mls::decode_key_package_message(key_package_message);
    check(decoded.has_value());
    const mls::KeyPackage& kp = *decoded;

    const mls::HpkeKeyPair leaf_key = mls::HpkeKeyPair::generate();
    auto own_leaf = mls::make_own_leaf(identity(), signer_, leaf_key.public_key, now_);
    check(own_leaf.has_value());
    shape_leaf(*own_leaf);

    mls::RatchetTreeNodes nodes(2 * shape_.tree_leaves - 1);
    nodes.front() = mls::Node{*own_leaf};
    nodes.back() = mls::Node{kp.leaf_node};
    auto tree = mls::RatchetTree::from_nodes(std::move(nodes));
    check(tree.has_value());

    mls::GroupContext context;
    context.group_id = Bytes(shape_.group_id_length, 0);
    fill_random(context.group_id);
    context.epoch = 1;
    auto tree_hash = tree->tree_hash();
    check(tree_hash.has_value());
    context.tree_hash = *tree_hash;
    context.confirmed_transcript_hash = Bytes(mls::kHashLength, 0x11);
    context.extensions = shape_.group_extensions;

    Bytes init(mls::kHashLength, 0);
    fill_random(init);
    const SecretBytes zero = mls::zero_secret();
    auto secrets = mls::derive_epoch_secrets(init, zero, zero, context);
    check(secrets.has_value());
    const Bytes tag =
        mls::make_confirmation_tag(secrets->confirmation_key, context.confirmed_transcript_hash);

    mls::GroupInfo info;
    info.group_context = context;
    auto tree_data = tree->encode();
    check(tree_data.has_value());
    info.extensions = shape_.group_info_extensions;
    info.extensions.push_back(mls::Extension{mls::kExtensionRatchetTree, *tree_data});
    info.confirmation_tag = tag;
    info.signer = 0;
    check(mls::sign_group_info(info, signer_).has_value());
    auto ref = mls::key_package_ref(kp);
    check(ref.has_value());
    const mls::WelcomeRecipient recipient{*ref, kp.init_key, nullptr};
    auto welcome = mls::build_welcome(info, secrets->joiner_secret, secrets->welcome_secret,
                                      std::span<const mls::WelcomeRecipient>(&recipient, 1));
    check(welcome.has_value());

    // The peer's own state of the group, stored as the MLS layer stores a group it created.
    mls::GroupData data;
    data.epoch.context = context;
    data.epoch.tree = std::move(*tree);
    data.epoch.keys = mls::TreePrivateKeys(mls::LeafIndex{0}, leaf_key);
    auto interim = mls::next_interim_transcript_hash(context.confirmed_transcript_hash, tag);
    check(interim.has_value());
    data.epoch.interim_transcript_hash = *interim;
    data.epoch.confirmation_tag = tag;
    data.epoch.init_secret = secrets->init_secret;
    data.epoch.sender_data_secret = secrets->sender_data_secret;
    data.epoch.exporter_secret = secrets->exporter_secret;
    data.epoch.membership_key = secrets->membership_key;
    data.epoch.resumption_psk = secrets->resumption_psk;
    data.epoch.epoch_authenticator = secrets->epoch_authenticator;
    auto secret_tree = mls::SecretTree::create(
        secrets->encryption_secret, data.epoch.tree.leaf_count(), data.settings.ratchet_policy);
    check(secret_tree.has_value());
    data.secret_tree = std::move(*secret_tree);
    auto record = mls::encode_group_record(data);
    auto ratchets = mls::encode_group_ratchets_record(data.secret_tree);
    check(record.has_value() && ratchets.has_value());
    {
      auto guard = provider_.storage().write();
      guard.put(mls::group_storage_key(context.group_id), std::move(*record));
      guard.put(mls::group_ratchets_storage_key(context.group_id), std::move(*ratchets));
    }
    auto loaded = mls::Group::load(provider_, context.group_id);
    check(loaded.has_value() && loaded->has_value());
    group_.emplace(std::move(**loaded));

    mls::MlsMessage message;
    message.message = std::move(*welcome);
    auto encoded = mls::encode_message(message);
    check(encoded.has_value());
    return *encoded;
  }

  /// A frame of its group carrying `payload` as the application data.
  Bytes frame(std::string_view payload) {
    check(group_.has_value());
    auto frame = group_->create_application_message(provider_, signer_, as_bytes(payload));
    check(frame.has_value());
    return *frame;
  }
  /// A text frame as a worker writes it (texts of plain ASCII letters, digits and spaces).
  Bytes text(std::string_view text) {
    return frame(R"({"kind":"text","text":")" + std::string(text) + "\"}");
  }
  /// Reads a frame of the worker; true when it was accepted.
  bool read(BytesView frame) {
    check(group_.has_value());
    auto message = mls::decode_message(frame);
    if (!message) return false;
    const auto* private_message = std::get_if<mls::PrivateMessage>(&message->message);
    return private_message != nullptr && group_->process_message(provider_, *private_message);
  }

 private:
  static void check(bool ok) {
    if (!ok) throw std::runtime_error("crafted peer step failed");
  }
  static void fill_random(Bytes& out) {
    static std::mt19937_64 random{std::random_device{}()};
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
  }

  Bytes identity() const {
    return shape_.identity.empty() ? to_bytes(as_bytes(handle_)) : shape_.identity;
  }

  // The leaf's shape: its capabilities, unknown values added to every list, and its extensions
  // (their unknown types advertised, as a valid leaf must), signed again.
  void shape_leaf(mls::LeafNode& leaf) const {
    mls::Capabilities& c = leaf.capabilities;
    if (shape_.capabilities) c = *shape_.capabilities;
    for (std::size_t i = 0; i < shape_.extra_capabilities; ++i) {
      const auto grease = static_cast<std::uint16_t>(0xf000 + i);
      c.versions.push_back(static_cast<mls::ProtocolVersion>(grease));
      c.cipher_suites.push_back(static_cast<mls::CipherSuite>(grease));
      c.extensions.push_back(grease);
      c.proposals.push_back(static_cast<mls::ProposalType>(grease));
      c.credentials.push_back(static_cast<mls::CredentialType>(grease));
    }
    leaf.extensions = shape_.leaf_extensions;
    for (const mls::Extension& e : leaf.extensions) {
      if (mls::is_default_extension_type(e.extension_type)) continue;
      if (std::find(c.extensions.begin(), c.extensions.end(), e.extension_type) ==
          c.extensions.end()) {
        c.extensions.push_back(e.extension_type);
      }
    }
    check(mls::sign_leaf_node(leaf, signer_).has_value());
  }

  std::string handle_;
  PeerShape shape_;
  std::uint64_t now_;
  mls::SignatureKeyPair signer_;
  mls::Provider provider_;
  std::optional<mls::Group> group_;
};

}  // namespace tovir::testing
