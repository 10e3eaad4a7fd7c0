// Groups of the application-facing API: creation, adding a member with a Welcome, joining from
// one, application messages, and the storage of it all.
//
// Every operation works on copies of what it changes, writes the result to the storage, and
// only then replaces the in-memory state, so a failed operation leaves the Group object as it
// was and in agreement with the storage. Values are encoded before any of them is written, so a
// multi-entry update cannot stop half-way short of an exception (which the storage's write guard
// turns into a broken store).

#include <optional>
#include <span>
#include <utility>

#include "mls/codec.hpp"
#include "mls/framing.hpp"
#include "mls/group_ops.hpp"
#include "mls/group_state.hpp"
#include "mls/key_package.hpp"
#include "mls/key_schedule.hpp"
#include "mls/leaf_node.hpp"
#include "mls/mls.hpp"
#include "mls/peer_bounds.hpp"
#include "mls/ratchet_tree.hpp"
#include "mls/transcript.hpp"
#include "mls/treekem.hpp"
#include "mls/welcome.hpp"

namespace tovir::mls {

struct Group::State {
  GroupData data;
};

namespace {

using WriteGuard = KeyValueStorage::WriteGuard;

// --- Storage -------------------------------------------------------------------------------------

// Which records of a group an operation changed.
enum class Changed { Ratchets, Everything };

// Writes the group's records. Both values are encoded before either is written.
Expected<void> write_group(WriteGuard& guard, const GroupData& group, Changed changed) {
  const Bytes& group_id = group.epoch.context.group_id;
  std::optional<SecretBytes> record;
  if (changed == Changed::Everything) {
    auto encoded = encode_group_record(group);
    if (!encoded) return fail(encoded.error());
    record = std::move(*encoded);
  }
  auto ratchets = encode_group_ratchets_record(group.secret_tree);
  if (!ratchets) return fail(ratchets.error());
  if (record) guard.put(group_storage_key(group_id), std::move(*record));
  guard.put(group_ratchets_storage_key(group_id), std::move(*ratchets));
  return {};
}

// Changing a group that exists needs a storage that is not broken and still holds the group (it
// may have been removed or rolled back since this object was loaded).
Expected<void> check_writable(const WriteGuard& guard, BytesView group_id) {
  if (guard.broken() || !guard.contains(group_storage_key(group_id))) {
    return fail(Error::InvalidState);
  }
  return {};
}

// --- Epochs --------------------------------------------------------------------------------------

// The epoch that follows from `secrets`, with the confirmation tag and interim transcript hash
// derived from the context's confirmed transcript hash.
Expected<EpochState> make_epoch(GroupContext context, RatchetTree tree, TreePrivateKeys keys,
                                EpochSecrets& secrets, Bytes confirmation_tag) {
  auto interim = next_interim_transcript_hash(context.confirmed_transcript_hash, confirmation_tag);
  if (!interim) return fail(interim.error());
  EpochState epoch;
  epoch.context = std::move(context);
  epoch.tree = std::move(tree);
  epoch.keys = std::move(keys);
  epoch.interim_transcript_hash = std::move(*interim);
  epoch.confirmation_tag = std::move(confirmation_tag);
  epoch.init_secret = std::move(secrets.init_secret);
  epoch.sender_data_secret = std::move(secrets.sender_data_secret);
  epoch.exporter_secret = std::move(secrets.exporter_secret);
  epoch.membership_key = std::move(secrets.membership_key);
  epoch.resumption_psk = std::move(secrets.resumption_psk);
  epoch.epoch_authenticator = std::move(secrets.epoch_authenticator);
  return epoch;
}

// Operations that sign must be given the key of the own leaf.
Expected<void> check_signer(const EpochState& epoch, const SignatureKeyPair& signer) {
  const LeafNode* own = epoch.tree.leaf(epoch.own_leaf());
  if (signer.empty() || own == nullptr || !equal(own->signature_key, signer.public_key())) {
    return fail(Error::InvalidKey);
  }
  return {};
}

// The tree a Welcome brings: its ratchet_tree extension, else the one supplied.
Expected<RatchetTree> welcome_tree(const GroupInfo& info, const RatchetTreeNodes* external_tree) {
  if (!extension_types_unique(info.extensions)) return fail(Error::InvalidValue);
  for (const Extension& ext : info.extensions) {
    if (ext.extension_type != kExtensionRatchetTree) continue;
    auto tree = RatchetTree::decode(ext.extension_data);
    if (!tree) return fail(Error::InvalidValue);
    return tree;
  }
  if (external_tree == nullptr) return fail(Error::InvalidValue);
  auto tree = RatchetTree::from_nodes(*external_tree);
  if (!tree) return fail(Error::InvalidValue);
  return tree;
}

}  // namespace

// --- Internal entry points -----------------------------------------------------------------------

Expected<std::optional<GroupData>> read_group(const Provider& provider, BytesView group_id) {
  std::optional<SecretBytes> record;
  std::optional<SecretBytes> ratchets;
  {
    const auto guard = provider.storage().read();
    record = guard.get(group_storage_key(group_id));
    ratchets = guard.get(group_ratchets_storage_key(group_id));
  }
  if (!record && !ratchets) return std::optional<GroupData>{};
  if (!record || !ratchets) return fail(Error::InvalidState);
  auto group = decode_group_records(*record, *ratchets);
  if (!group) return fail(group.error());
  // A record filed under another group's id is a mix-up, not this group.
  if (!equal(group->epoch.context.group_id, group_id)) return fail(Error::InvalidState);
  return std::optional<GroupData>{std::move(*group)};
}

Expected<GroupData> join_group(Provider& provider, const Welcome& welcome,
                               const RatchetTreeNodes* external_tree, std::uint64_t now,
                               std::optional<BytesView> key_package_ref) {
  if (welcome.cipher_suite != kCipherSuite) return fail(Error::InvalidValue);
  WriteGuard guard = provider.storage().write();
  if (guard.broken()) return fail(Error::InvalidState);

  // The entry addressed to one of our key packages (the required one, when there is one).
  const EncryptedGroupSecrets* entry = nullptr;
  Bytes key_package_key;
  std::optional<KeyPackagePrivateKeys> ours;
  for (const EncryptedGroupSecrets& e : welcome.secrets) {
    if (key_package_ref && !equal(e.new_member, *key_package_ref)) continue;
    Bytes key = key_package_storage_key(e.new_member);
    const auto value = guard.get(key);
    if (!value) continue;
    auto record = decode_key_package_record(*value);
    if (!record) return fail(record.error());
    entry = &e;
    key_package_key = std::move(key);
    ours = std::move(*record);
    break;
  }
  if (entry == nullptr) return fail(Error::InvalidValue);
  const KeyPackage& key_package = ours->key_package;
  if (key_package.cipher_suite != welcome.cipher_suite) return fail(Error::InvalidValue);

  // Group secrets, then the GroupInfo under the welcome key.
  const HpkeKeyPair init_key = ours->init_key_pair();
  auto secrets = decrypt_group_secrets(welcome, *entry, init_key);
  if (!secrets) return fail(secrets.error());
  // We hold no pre-shared keys, so a Welcome that needs one cannot be processed.
  if (!secrets->psks.empty()) return fail(Error::InvalidValue);
  if (secrets->joiner_secret.size() != kHashLength) return fail(Error::InvalidValue);
  const SecretBytes psk_secret = zero_secret();
  const auto welcome_secret = derive_welcome_secret(secrets->joiner_secret, psk_secret);
  if (!welcome_secret) return fail(welcome_secret.error());
  auto info = decrypt_group_info(welcome, *welcome_secret);
  if (!info) return fail(info.error());
  const GroupContext& context = info->group_context;
  if (context.version != ProtocolVersion::Mls10 ||
      context.cipher_suite != key_package.cipher_suite) {
    return fail(Error::InvalidValue);
  }
  // No extension list may repeat a type (RFC 9420 §13.4); the GroupInfo's own list is checked
  // where the tree is taken from it. What the context's extensions require of the members is
  // checked with the tree, leaf by leaf.
  if (!extension_types_unique(context.extensions)) return fail(Error::InvalidValue);

  // The tree, the GroupInfo signature by its signer's leaf, and the tree's integrity.
  auto tree = welcome_tree(*info, external_tree);
  if (!tree) return fail(tree.error());
  if (auto s = check_group_bounds(context, *tree); !s) return fail(to_error(s.error()));
  const LeafIndex signer{info->signer};
  const LeafNode* signer_leaf = tree->leaf(signer);
  if (signer_leaf == nullptr) return fail(Error::InvalidValue);
  if (!verify_group_info_signature(*info, signer_leaf->signature_key)) {
    return fail(Error::AuthenticationFailed);
  }
  if (guard.contains(group_storage_key(context.group_id)) ||
      guard.contains(group_ratchets_storage_key(context.group_id))) {
    return fail(Error::InvalidValue);
  }
  TreeCheck check;
  check.expected_tree_hash = context.tree_hash;
  check.group_id = context.group_id;
  check.now = now;
  check.group_extensions = &context.extensions;
  check.trusted_leaf = &key_package.leaf_node;
  if (auto s = validate_tree(*tree, check); !s) return fail(to_error(s.error()));

  // Our leaf is the one of the key package, byte for byte.
  const auto own = tree->find_leaf_by_encryption_key(key_package.leaf_node.encryption_key);
  if (!own || *tree->leaf(*own) != key_package.leaf_node) return fail(Error::InvalidValue);
  TreePrivateKeys keys(*own, ours->encryption_key_pair());
  if (secrets->path_secret) {
    if (auto s = apply_joiner_path_secret(*tree, keys, signer, secrets->path_secret->path_secret);
        !s) {
      return fail(s.error());
    }
  }

  // The epoch's secrets, checked against the confirmation tag.
  auto epoch_secrets =
      derive_epoch_secrets_from_joiner(secrets->joiner_secret, psk_secret, context);
  if (!epoch_secrets) return fail(epoch_secrets.error());
  if (!verify_confirmation_tag(epoch_secrets->confirmation_key, context.confirmed_transcript_hash,
                               info->confirmation_tag)) {
    return fail(Error::AuthenticationFailed);
  }

  GroupData group;
  auto secret_tree = SecretTree::create(epoch_secrets->encryption_secret, tree->leaf_count(),
                                        group.settings.ratchet_policy);
  if (!secret_tree) return fail(secret_tree.error());
  group.secret_tree = std::move(*secret_tree);
  auto epoch = make_epoch(std::move(info->group_context), std::move(*tree), std::move(keys),
                          *epoch_secrets, std::move(info->confirmation_tag));
  if (!epoch) return fail(epoch.error());
  group.epoch = std::move(*epoch);

  // The group is written and the key package's private keys deleted in one update.
  if (auto s = write_group(guard, group, Changed::Everything); !s) return fail(s.error());
  guard.erase(key_package_key);
  return group;
}

// --- Group ---------------------------------------------------------------------------------------

Group::Group(std::unique_ptr<State> state) : state_(std::move(state)) {}
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&&) noexcept = default;
Group::~Group() = default;

Expected<Group> Group::create(Provider& provider, const SignatureKeyPair& signer,
                              BytesView identity, std::uint64_t now) {
  if (signer.empty()) return fail(Error::InvalidKey);
  HpkeKeyPair leaf_key = HpkeKeyPair::generate();
  auto leaf = make_own_leaf(identity, signer, leaf_key.public_key, now);
  if (!leaf) return fail(leaf.error());
  RatchetTree tree(std::move(*leaf));

  GroupContext context;
  context.group_id = to_bytes(random_secret(kGroupIdLength));
  context.epoch = 0;
  auto tree_hash = tree.tree_hash();
  if (!tree_hash) return fail(tree_hash.error());
  context.tree_hash = std::move(*tree_hash);

  // Epoch 0 runs the usual schedule from a fresh random init secret, a zero commit secret and
  // no PSK, which makes its epoch secret a fresh random value; the confirmation tag covers the
  // empty confirmed transcript hash.
  const SecretBytes init_secret = random_secret(kHashLength);
  const SecretBytes zero = zero_secret();
  auto secrets = derive_epoch_secrets(init_secret, zero, zero, context);
  if (!secrets) return fail(secrets.error());
  Bytes tag = make_confirmation_tag(secrets->confirmation_key, context.confirmed_transcript_hash);

  auto state = std::make_unique<State>();
  GroupData& group = state->data;
  auto secret_tree = SecretTree::create(secrets->encryption_secret, tree.leaf_count(),
                                        group.settings.ratchet_policy);
  if (!secret_tree) return fail(secret_tree.error());
  group.secret_tree = std::move(*secret_tree);
  TreePrivateKeys keys(LeafIndex{0}, std::move(leaf_key));
  auto epoch =
      make_epoch(std::move(context), std::move(tree), std::move(keys), *secrets, std::move(tag));
  if (!epoch) return fail(epoch.error());
  group.epoch = std::move(*epoch);

  WriteGuard guard = provider.storage().write();
  const Bytes& group_id = group.epoch.context.group_id;
  if (guard.broken() || guard.contains(group_storage_key(group_id)) ||
      guard.contains(group_ratchets_storage_key(group_id))) {
    return fail(Error::InvalidState);
  }
  if (auto s = write_group(guard, group, Changed::Everything); !s) return fail(s.error());
  return Group(std::move(state));
}

Expected<Group> Group::join(Provider& provider, const Welcome& welcome, std::uint64_t now) {
  auto group = join_group(provider, welcome, nullptr, now);
  if (!group) return fail(group.error());
  auto state = std::make_unique<State>();
  state->data = std::move(*group);
  return Group(std::move(state));
}

Expected<Group> Group::join(Provider& provider, const Welcome& welcome, BytesView key_package_ref,
                            std::uint64_t now) {
  auto group = join_group(provider, welcome, nullptr, now, key_package_ref);
  if (!group) return fail(group.error());
  auto state = std::make_unique<State>();
  state->data = std::move(*group);
  return Group(std::move(state));
}

Expected<std::optional<Group>> Group::load(const Provider& provider, BytesView group_id) {
  auto group = read_group(provider, group_id);
  if (!group) return fail(group.error());
  if (!*group) return std::optional<Group>{};
  auto state = std::make_unique<State>();
  state->data = std::move(**group);
  return std::optional<Group>{Group(std::move(state))};
}

Expected<void> Group::remove(Provider& provider, BytesView group_id) {
  WriteGuard guard = provider.storage().write();
  if (guard.broken()) return fail(Error::InvalidState);
  // Everything of a group lives in these two records, its tree's private keys included.
  guard.erase(group_storage_key(group_id));
  guard.erase(group_ratchets_storage_key(group_id));
  return {};
}

Expected<Bytes> Group::add_member(Provider& provider, const SignatureKeyPair& signer,
                                  const ValidatedKeyPackage& validated) {
  GroupData& group = state_->data;
  const EpochState& epoch = group.epoch;
  const GroupContext& context = epoch.context;
  if (group.pending_commit) return fail(Error::InvalidState);
  // The commit is not handed out, only the Welcome: other members would never see it and stay
  // behind in the old epoch. So only a group's sole member adds (a two-party group's creator).
  if (epoch.tree.members().size() != 1) return fail(Error::InvalidState);
  if (auto s = check_signer(epoch, signer); !s) return fail(s.error());

  // The key package must fit this group and its members.
  const KeyPackage& key_package = validated.key_package();
  if (key_package.version != context.version || key_package.cipher_suite != context.cipher_suite) {
    return fail(Error::InvalidValue);
  }
  if (auto s = validate_leaf_in_tree(epoch.tree, key_package.leaf_node, std::nullopt); !s) {
    return fail(to_error(s.error()));
  }
  // The package and its leaf were checked when it was validated; what is left is the group.
  if (auto s = validate_leaf_supports_group(key_package.leaf_node, context.extensions); !s) {
    return fail(to_error(s.error()));
  }

  WriteGuard guard = provider.storage().write();
  if (auto s = check_writable(guard, context.group_id); !s) return fail(s.error());

  // The commit: the Add by value and no path, signed in this epoch.
  Commit commit;
  commit.proposals.push_back(ProposalOrRef{ProposalByValue{Proposal{Add{key_package}}}});
  FramedContent framed;
  framed.group_id = context.group_id;
  framed.epoch = context.epoch;
  framed.sender.value = MemberSender{epoch.own_leaf().value};
  framed.content = CommitContent{std::move(commit)};
  auto signed_commit = sign_content(WireFormat::PublicMessage, std::move(framed), context, signer);
  if (!signed_commit) return fail(signed_commit.error());

  // The next epoch: the tree with the new leaf, the transcript extended by the commit, and the
  // key schedule with a zero commit secret (no path) and no PSK.
  RatchetTree next_tree = epoch.tree;
  if (auto added = next_tree.add_leaf(key_package.leaf_node); !added) return fail(added.error());
  GroupContext next_context = context;
  next_context.epoch = context.epoch + 1;
  auto tree_hash = next_tree.tree_hash();
  if (!tree_hash) return fail(tree_hash.error());
  next_context.tree_hash = std::move(*tree_hash);
  auto confirmed = next_confirmed_transcript_hash(epoch.interim_transcript_hash, *signed_commit);
  if (!confirmed) return fail(confirmed.error());
  next_context.confirmed_transcript_hash = std::move(*confirmed);
  const SecretBytes zero = zero_secret();
  auto secrets = derive_epoch_secrets(epoch.init_secret, zero, zero, next_context);
  if (!secrets) return fail(secrets.error());
  Bytes tag =
      make_confirmation_tag(secrets->confirmation_key, next_context.confirmed_transcript_hash);

  // The GroupInfo of the next epoch, signed by us, and the Welcome around it.
  GroupInfo info;
  info.group_context = next_context;
  if (group.settings.ratchet_tree_in_welcome != 0) {
    auto tree_data = next_tree.encode();
    if (!tree_data) return fail(tree_data.error());
    info.extensions.push_back(Extension{kExtensionRatchetTree, std::move(*tree_data)});
  }
  info.confirmation_tag = tag;
  info.signer = epoch.own_leaf().value;
  if (auto s = sign_group_info(info, signer); !s) return fail(s.error());
  auto ref = key_package_ref(key_package);
  if (!ref) return fail(ref.error());
  const WelcomeRecipient recipient{*ref, key_package.init_key, nullptr};
  auto welcome = build_welcome(info, secrets->joiner_secret, secrets->welcome_secret,
                               std::span<const WelcomeRecipient>(&recipient, 1));
  if (!welcome) return fail(welcome.error());
  MlsMessage message;
  message.message = std::move(*welcome);
  auto encoded = tls::encode(message);
  if (!encoded) return fail(encoded.error());

  // The commit stays pending: the next epoch is kept beside the current one until merged.
  SecretBytes encryption_secret = std::move(secrets->encryption_secret);
  auto next = make_epoch(std::move(next_context), std::move(next_tree), epoch.keys, *secrets,
                         std::move(tag));
  if (!next) return fail(next.error());
  group.pending_commit = PendingCommit{std::move(*next), std::move(encryption_secret)};
  if (auto s = write_group(guard, group, Changed::Everything); !s) {
    group.pending_commit.reset();
    return fail(s.error());
  }
  return std::move(*encoded);
}

Expected<void> Group::merge_pending_commit(Provider& provider) {
  GroupData& group = state_->data;
  if (!group.pending_commit) return fail(Error::InvalidState);
  WriteGuard guard = provider.storage().write();
  if (auto s = check_writable(guard, group.epoch.context.group_id); !s) return s;

  const PendingCommit& pending = *group.pending_commit;
  GroupData next;
  next.settings = group.settings;
  next.epoch = pending.next;
  auto secret_tree = SecretTree::create(pending.encryption_secret, next.epoch.tree.leaf_count(),
                                        next.settings.ratchet_policy);
  if (!secret_tree) return fail(secret_tree.error());
  next.secret_tree = std::move(*secret_tree);
  if (auto s = write_group(guard, next, Changed::Everything); !s) return fail(s.error());
  group = std::move(next);
  return {};
}

Expected<Bytes> Group::create_application_message(Provider& provider,
                                                  const SignatureKeyPair& signer,
                                                  BytesView application_data) {
  GroupData& group = state_->data;
  const EpochState& epoch = group.epoch;
  // Messages sent now would belong to an epoch the group is about to leave.
  if (group.pending_commit) return fail(Error::InvalidState);
  if (auto s = check_signer(epoch, signer); !s) return fail(s.error());
  WriteGuard guard = provider.storage().write();
  if (auto s = check_writable(guard, epoch.context.group_id); !s) return fail(s.error());

  FramedContent framed;
  framed.group_id = epoch.context.group_id;
  framed.epoch = epoch.context.epoch;
  framed.sender.value = MemberSender{epoch.own_leaf().value};
  framed.content = ApplicationContent{to_secret(application_data)};
  auto content = sign_content(WireFormat::PrivateMessage, std::move(framed), epoch.context, signer);
  if (!content) return fail(content.error());

  // The ratchet may move even when protection fails afterwards; the tree is kept and written in
  // every case, so that no key is ever used twice.
  SecretTree secret_tree = group.secret_tree;
  auto protected_message = protect_private(*content, secret_tree, epoch.sender_data_secret);
  std::swap(group.secret_tree, secret_tree);
  if (auto s = write_group(guard, group, Changed::Ratchets); !s) {
    std::swap(group.secret_tree, secret_tree);
    return fail(s.error());
  }
  if (!protected_message) return fail(protected_message.error());

  MlsMessage message;
  message.message = std::move(*protected_message);
  return tls::encode(message);
}

Expected<std::uint32_t> Group::own_messages_since(const PrivateMessage& own) const {
  const GroupData& group = state_->data;
  const EpochState& epoch = group.epoch;
  if (own.content_type != ContentType::Application ||
      !equal(own.group_id, epoch.context.group_id) || own.epoch != epoch.context.epoch) {
    return fail(Error::InvalidValue);
  }
  auto sender = open_sender_data(own, epoch.sender_data_secret);
  if (!sender) return fail(sender.error());
  const LeafIndex leaf = epoch.own_leaf();
  const SenderRatchet* ratchet = group.secret_tree.find_ratchet(leaf, RatchetKind::Application);
  if (sender->leaf_index != leaf.value || ratchet == nullptr ||
      sender->generation >= ratchet->next_generation()) {
    return fail(Error::InvalidValue);
  }
  return ratchet->next_generation() - 1 - sender->generation;
}

Expected<ProcessedMessage> Group::process_message(Provider& provider,
                                                  const PrivateMessage& message) {
  GroupData& group = state_->data;
  const EpochState& epoch = group.epoch;
  WriteGuard guard = provider.storage().write();
  if (auto s = check_writable(guard, epoch.context.group_id); !s) return fail(s.error());

  // Only the current members other than ourselves can send to us.
  const LeafIndex own = epoch.own_leaf();
  const RatchetTree& tree = epoch.tree;
  const MemberSignatureKeys signature_keys = [&tree, own](LeafIndex leaf) -> std::optional<Bytes> {
    const LeafNode* node = leaf == own ? nullptr : tree.leaf(leaf);
    if (node == nullptr) return std::nullopt;
    return node->signature_key;
  };
  // unprotect_private advances a copy of the tree and puts it in place only once the message is
  // verified, so a refused message consumes no key and the tree is copied once per message.
  auto verified = unprotect_private(message, epoch.context, group.secret_tree,
                                    epoch.sender_data_secret, signature_keys);
  if (!verified) return fail(verified.error());
  if (auto s = write_group(guard, group, Changed::Ratchets); !s) {
    // The tree has moved on and the storage could not follow: they no longer agree.
    guard.mark_broken();
    return fail(s.error());
  }

  ProcessedMessage out;
  out.content_type = verified->content_type();
  out.sender_leaf = verified->sender().value;
  out.sender_credential = tree.leaf(verified->sender())->credential;
  if (const SecretBytes* data = verified->application_data()) out.application_data = *data;
  return out;
}

const Bytes& Group::group_id() const noexcept {
  return state_->data.epoch.context.group_id;
}

CipherSuite Group::cipher_suite() const noexcept {
  return state_->data.epoch.context.cipher_suite;
}

std::uint64_t Group::epoch() const noexcept {
  return state_->data.epoch.context.epoch;
}

std::uint32_t Group::own_leaf() const noexcept {
  return state_->data.epoch.own_leaf().value;
}

std::uint32_t Group::leaf_count() const noexcept {
  return state_->data.epoch.tree.leaf_count();
}

std::vector<Member> Group::members() const {
  const RatchetTree& tree = state_->data.epoch.tree;
  std::vector<Member> out;
  for (const LeafIndex leaf : tree.members()) {
    const LeafNode* node = tree.leaf(leaf);
    out.push_back(Member{leaf.value, node->credential, node->signature_key});
  }
  return out;
}

}  // namespace tovir::mls
