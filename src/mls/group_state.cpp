/*
 * Turns a member's signature keys, key packages and group state into the byte values kept in
 * storage and back, and builds the storage keys they live under. Record structs flatten the
 * in-memory types: to_record and encode_versioned lead out, decode_versioned and from_record lead
 * back and recheck what can be derived again, such as public keys and the tree hash. A group is
 * split over two values, and decode_group_records needs both, since it compares them with each
 * other. The functions share no state and leave reading and writing the storage to their callers.
 */
#include "mls/group_state.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "mls/codec.hpp"
#include "mls/tree_math.hpp"

namespace tovir::mls {
namespace {

// --- Wire forms of the records -------------------------------------------------------------------

struct SignatureKeyId {
  std::uint16_t scheme = kSignatureSchemeEd25519;
  Bytes public_key;
  static void fields(auto& self, auto& v) { v(self.scheme, self.public_key); }
};

// The public key could be derived from the seed; keeping both lets decode_signature_key_record
// notice when either half was damaged.
struct SignatureKeyRecord {
  std::uint16_t scheme = kSignatureSchemeEd25519;
  SecretBytes private_key;  // the Ed25519 seed
  Bytes public_key;
  static void fields(auto& self, auto& v) { v(self.scheme, self.private_key, self.public_key); }
};

// Only the private half is kept. from_record derives the public half again and compares it with
// the tree.
struct NodeKeyRecord {
  std::uint32_t node = 0;
  SecretBytes private_key;
  static void fields(auto& self, auto& v) { v(self.node, self.private_key); }
};

// The order in fields() is the stored layout, so reordering, adding or removing a field changes
// what existing values mean and calls for another kRecordVersion.
struct EpochRecord {
  GroupContext context;
  RatchetTreeNodes tree;
  std::uint32_t own_leaf = 0;
  std::vector<NodeKeyRecord> keys;  // ascending node index, the own leaf's first
  Bytes interim_transcript_hash;
  Bytes confirmation_tag;
  SecretBytes init_secret;
  SecretBytes sender_data_secret;
  SecretBytes exporter_secret;
  SecretBytes membership_key;
  SecretBytes resumption_psk;
  SecretBytes epoch_authenticator;

  static void fields(auto& self, auto& v) {
    v(self.context, self.tree, self.own_leaf, self.keys, self.interim_transcript_hash,
      self.confirmation_tag, self.init_secret, self.sender_data_secret, self.exporter_secret,
      self.membership_key, self.resumption_psk, self.epoch_authenticator);
  }
};

struct PendingCommitRecord {
  EpochRecord next;
  SecretBytes encryption_secret;
  static void fields(auto& self, auto& v) { v(self.next, self.encryption_secret); }
};

struct GroupRecord {
  GroupSettings settings;
  EpochRecord epoch;
  std::optional<PendingCommitRecord> pending_commit;
  static void fields(auto& self, auto& v) { v(self.settings, self.epoch, self.pending_commit); }
};

// --- Versioned values ----------------------------------------------------------------------------

template <class T>
Expected<SecretBytes> encode_versioned(const T& body) {
  // The version goes first, outside the body's own encoding: version 1 gives the bytes 00 01, then
  // the record follows.
  SecretBytes out;
  {
    tls::SecretWriter w(out);
    w.u16(kRecordVersion);
  }
  if (auto s = tls::append(out, body); !s) return fail(s.error());
  return out;
}

// The body of a value written with this layer's record version; a damaged value, or one of
// another version, is inconsistent state.
template <class T>
Expected<T> decode_versioned(BytesView value) {
  // A value shorter than two bytes fails in r.u16. The version is compared before the body is
  // decoded, so another layout is never parsed as this one, and the body starts at the reader's
  // position, two bytes in.
  tls::Reader r(value);
  std::uint16_t version = 0;
  if (!r.u16(version) || version != kRecordVersion) return fail(Error::InvalidState);
  auto body = tls::decode<T>(value.subspan(r.position()));
  if (!body) return fail(Error::InvalidState);
  return body;
}

// Both parts carry their length, so no label can run into an id. "mls group" starts with length 9
// and "mls group ratchets" with 18, which keeps the two keys of one group apart from their first
// byte, although one label is a prefix of the other.
Bytes labelled_key(std::string_view label, BytesView id) {
  Bytes out;
  tls::Writer w(out);
  w.opaque(as_bytes(label));
  w.opaque(id);
  return out;
}

// Also applied to the interim transcript hash and the confirmation tag, which have the same length
// as the secrets.
bool is_secret_length(BytesView secret) noexcept {
  return secret.size() == kHashLength;
}

// --- Epochs --------------------------------------------------------------------------------------

// Calls `f(a_field, b_field)` for each value an epoch keeps beside its context, tree and keys
// (the transcript values and the epoch secrets), pairing an EpochState's fields with an
// EpochRecord's or a record's with its own, so that saving, loading and checking name the same
// list.
template <class A, class B, class F>
void each_epoch_value(A& a, B& b, F&& f) {
  // A value added here is saved, loaded and length-checked together, but must also be added to
  // EpochState, EpochRecord and EpochRecord::fields. It has to be kHashLength bytes long, or
  // from_record refuses the record.
  f(a.interim_transcript_hash, b.interim_transcript_hash);
  f(a.confirmation_tag, b.confirmation_tag);
  f(a.init_secret, b.init_secret);
  f(a.sender_data_secret, b.sender_data_secret);
  f(a.exporter_secret, b.exporter_secret);
  f(a.membership_key, b.membership_key);
  f(a.resumption_psk, b.resumption_psk);
  f(a.epoch_authenticator, b.epoch_authenticator);
}

Expected<EpochRecord> to_record(const EpochState& epoch) {
  EpochRecord r;
  r.context = epoch.context;
  r.tree = epoch.tree.nodes();
  r.own_leaf = epoch.own_leaf().value;

  // The own leaf's key, then those of its direct path; a key held anywhere else would be lost,
  // so it makes the state unwritable instead.
  const NodeIndex leaf_node = to_node(epoch.own_leaf());
  std::vector<NodeIndex> nodes{leaf_node};
  for (const NodeIndex n : direct_path(leaf_node, epoch.tree.leaf_count()))
    nodes.push_back(n);
  for (const NodeIndex n : nodes) {
    if (const HpkeKeyPair* key = epoch.keys.key(n)) {
      r.keys.push_back(NodeKeyRecord{n.value, key->private_key});
    }
  }
  // Comparing counts finds keys off the path: with three keys held and only two found among the
  // nodes visited, the sizes differ. The last test catches a missing leaf key, because a parent's
  // key would then come first.
  if (r.keys.size() != epoch.keys.size() || r.keys.empty() ||
      r.keys.front().node != leaf_node.value) {
    return fail(Error::InvalidState);
  }

  each_epoch_value(epoch, r, [](const auto& value, auto& kept) { kept = value; });
  return r;
}

Expected<EpochState> from_record(EpochRecord r) {
  const GroupContext& context = r.context;
  // This reference points into r, so it must not be read after r.context is moved out near the
  // end.
  if (context.version != ProtocolVersion::Mls10 || context.cipher_suite != kCipherSuite) {
    return fail(Error::InvalidState);
  }
  auto tree = RatchetTree::from_nodes(std::move(r.tree));
  if (!tree) return fail(Error::InvalidState);
  const LeafIndex own{r.own_leaf};
  if (tree->leaf(own) == nullptr) return fail(Error::InvalidState);
  // Hashing the rebuilt tree ties it to the context: a tree taken from another epoch or group
  // gives another hash and is refused.
  const auto tree_hash = tree->tree_hash();
  if (!tree_hash || *tree_hash != context.tree_hash) return fail(Error::InvalidState);

  // The own leaf's key first, then keys of its direct path in ascending order.
  const NodeIndex leaf_node = to_node(own);
  // The emptiness test must come first, as front() on an empty vector is undefined.
  if (r.keys.empty() || r.keys.front().node != leaf_node.value) return fail(Error::InvalidState);
  const auto path = direct_path(leaf_node, tree->leaf_count());
  auto leaf_key = HpkeKeyPair::from_private_key(r.keys.front().private_key);
  if (!leaf_key) return fail(Error::InvalidState);
  TreePrivateKeys keys(own, std::move(*leaf_key));
  for (std::size_t i = 1; i < r.keys.size(); ++i) {
    const NodeIndex node{r.keys[i].node};
    // The strict comparison also refuses duplicates. It starts with the second path key because
    // the leaf's index may be above its parent's: leaf 1 is node 2, and its parent is node 1. A
    // node outside the direct path is refused too, since a member holds no keys there.
    if ((i > 1 && r.keys[i - 1].node >= node.value) ||
        std::find(path.begin(), path.end(), node) == path.end()) {
      return fail(Error::InvalidState);
    }
    auto key = HpkeKeyPair::from_private_key(r.keys[i].private_key);
    if (!key) return fail(Error::InvalidState);
    keys.set(node, std::move(*key));
  }
  // The loop above only proves that each key sits at a permitted node; this proves that it is the
  // key the tree states for that node.
  if (!keys.matches(*tree)) return fail(Error::InvalidState);

  bool lengths_valid = true;
  // Only lengths matter here, so the record is paired with itself. The visitor cannot stop early,
  // hence the flag that stays false after the first wrong length.
  each_epoch_value(r, r, [&](const auto& value, const auto&) {
    lengths_valid = lengths_valid && is_secret_length(value);
  });
  if (!lengths_valid) return fail(Error::InvalidState);

  // The result is assembled only after the last check, so a refused record yields no partly filled
  // state.
  EpochState epoch;
  epoch.context = std::move(r.context);
  epoch.tree = std::move(*tree);
  epoch.keys = std::move(keys);
  each_epoch_value(r, epoch, [](auto& kept, auto& value) { value = std::move(kept); });
  return epoch;
}

// Settings this layer implements; a record asking for anything else is refused rather than
// misread.
bool settings_supported(const GroupSettings& s) noexcept {
  // The ratchet policy is not judged here; decode_group_records compares it with the one inside
  // the secret tree.
  return s.ratchet_tree_in_welcome <= 1 && s.padding_block == 0 && s.max_past_epochs == 0;
}

}  // namespace

// --- Keys ----------------------------------------------------------------------------------------

Bytes signature_key_storage_key(BytesView public_key) {
  // The id is itself an encoded struct, which labelled_key then wraps as one opaque value. Having
  // the scheme in it keeps equal key bytes of different schemes apart.
  Bytes id;
  tls::Writer w(id);
  tls::write(w, SignatureKeyId{kSignatureSchemeEd25519, to_bytes(public_key)});
  return labelled_key(kSignatureKeyLabel, id);
}

Bytes key_package_storage_key(BytesView ref) {
  return labelled_key(kKeyPackageLabel, ref);
}

bool is_key_package_storage_key(BytesView key) noexcept {
  // The key begins with the label as an opaque<V>: a one-byte length (the label is short) and
  // the label's bytes; the reference follows.
  static_assert(kKeyPackageLabel.size() < 64);
  // With the 15-byte label this is 16, so a key needs at least 17 bytes to pass. The size test
  // runs first and guards the index and the subspan after it; the reference itself is not
  // examined.
  const std::size_t label_end = 1 + kKeyPackageLabel.size();
  return key.size() > label_end && key[0] == kKeyPackageLabel.size() &&
         as_text(key.subspan(1, kKeyPackageLabel.size())) == kKeyPackageLabel;
}

Bytes group_storage_key(BytesView group_id) {
  return labelled_key(kGroupLabel, group_id);
}

Bytes group_ratchets_storage_key(BytesView group_id) {
  return labelled_key(kGroupRatchetsLabel, group_id);
}

// --- Signature keys and key packages -------------------------------------------------------------

Expected<SecretBytes> encode_signature_key_record(const SignatureKeyPair& key_pair) {
  if (key_pair.empty()) return fail(Error::InvalidKey);
  SignatureKeyRecord r;
  r.private_key = to_secret(key_pair.seed());
  r.public_key = to_bytes(key_pair.public_key());
  return encode_versioned(r);
}

Expected<SignatureKeyPair> decode_signature_key_record(BytesView value, BytesView public_key) {
  auto r = decode_versioned<SignatureKeyRecord>(value);
  if (!r) return fail(r.error());
  if (r->scheme != kSignatureSchemeEd25519) return fail(Error::InvalidState);
  // The pair derived from the seed must equal both the stored public key, which shows damage, and
  // the requested one, which shows an intact record filed under the wrong key.
  auto pair = SignatureKeyPair::from_seed(r->private_key);
  if (!pair || !equal(pair->public_key(), r->public_key) ||
      !equal(pair->public_key(), public_key)) {
    return fail(Error::InvalidState);
  }
  return pair;
}

Expected<SecretBytes> encode_key_package_record(const KeyPackagePrivateKeys& record) {
  return encode_versioned(record);
}

// Checks the lengths of the private keys but not that they belong to the package, which would cost
// two scalar multiplications on each read; check_key_package_private_keys does that before
// storing.
Expected<KeyPackagePrivateKeys> decode_key_package_record(BytesView value) {
  auto r = decode_versioned<KeyPackagePrivateKeys>(value);
  if (!r) return fail(r.error());
  if (r->init_private_key.size() != kKemPrivateKeyLength ||
      r->encryption_private_key.size() != kKemPrivateKeyLength) {
    return fail(Error::InvalidState);
  }
  return r;
}

Expected<void> check_key_package_private_keys(const KeyPackagePrivateKeys& record) {
  const auto init = HpkeKeyPair::from_private_key(record.init_private_key);
  const auto encryption = HpkeKeyPair::from_private_key(record.encryption_private_key);
  if (!init || !encryption || init->public_key != record.key_package.init_key ||
      encryption->public_key != record.key_package.leaf_node.encryption_key) {
    return fail(Error::InvalidState);
  }
  return {};
}

// --- Groups --------------------------------------------------------------------------------------

Expected<SecretBytes> encode_group_record(const GroupData& group) {
  GroupRecord r;
  r.settings = group.settings;
  auto epoch = to_record(group.epoch);
  if (!epoch) return fail(epoch.error());
  r.epoch = std::move(*epoch);
  // The pending epoch passes the same tests as the current one, and if it fails the whole encoding
  // fails, so a commit is not dropped silently.
  if (group.pending_commit) {
    auto next = to_record(group.pending_commit->next);
    if (!next) return fail(next.error());
    r.pending_commit =
        PendingCommitRecord{std::move(*next), group.pending_commit->encryption_secret};
  }
  return encode_versioned(r);
}

// The serialized tree is written raw, without a length of its own: decode_group_records hands
// everything after the version to SecretTree::deserialize.
Expected<SecretBytes> encode_group_ratchets_record(const SecretTree& secret_tree) {
  auto tree = secret_tree.serialize();
  if (!tree) return fail(tree.error());
  SecretBytes out;
  {
    tls::SecretWriter w(out);
    w.u16(kRecordVersion);
    w.raw(*tree);
  }
  return out;
}

Expected<GroupData> decode_group_records(BytesView group_record, BytesView ratchets_record) {
  auto r = decode_versioned<GroupRecord>(group_record);
  if (!r) return fail(r.error());
  if (!settings_supported(r->settings)) return fail(Error::InvalidState);

  GroupData group;
  group.settings = r->settings;
  auto epoch = from_record(std::move(r->epoch));
  if (!epoch) return fail(epoch.error());
  group.epoch = std::move(*epoch);

  tls::Reader reader(ratchets_record);
  std::uint16_t version = 0;
  if (!reader.u16(version) || version != kRecordVersion) return fail(Error::InvalidState);
  auto secret_tree = SecretTree::deserialize(ratchets_record.subspan(reader.position()));
  // The two records are stored separately, so they could come from different states. A differing
  // leaf count or ratchet policy reveals such a mix.
  if (!secret_tree || secret_tree->leaf_count() != group.epoch.tree.leaf_count() ||
      secret_tree->policy() != group.settings.ratchet_policy) {
    return fail(Error::InvalidState);
  }
  group.secret_tree = std::move(*secret_tree);

  if (r->pending_commit) {
    auto next = from_record(std::move(r->pending_commit->next));
    if (!next) return fail(next.error());
    const GroupContext& now = group.epoch.context;
    // A pending commit must lead to the very next epoch of the same group at the same leaf: with
    // the group at epoch 7, only 8 is accepted. Its encryption secret lies outside the epoch
    // record, so from_record has not checked its length.
    if (next->context.group_id != now.group_id || next->context.epoch != now.epoch + 1 ||
        next->own_leaf() != group.epoch.own_leaf() ||
        !is_secret_length(r->pending_commit->encryption_secret)) {
      return fail(Error::InvalidState);
    }
    group.pending_commit =
        PendingCommit{std::move(*next), std::move(r->pending_commit->encryption_secret)};
  }
  return group;
}

}  // namespace tovir::mls
