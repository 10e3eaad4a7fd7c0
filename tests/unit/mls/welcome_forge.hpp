#pragma once
// A forge of Welcome messages for join tests. A Welcome whose GroupInfo is merely edited and
// re-signed fails at the confirmation tag, because the tag and every epoch secret are bound to
// the GroupContext; such a test never reaches the check it means to exercise. The forge instead
// starts from the state a genuine inviter holds between add_member and merging, applies the
// change, and then does everything an inviter whose group really looked like that would do:
// recomputes the tree hash, derives the joiner secret, the epoch secrets and the confirmation tag
// from the changed context, signs the GroupInfo and encrypts the Welcome to the joiner's real key
// package. A forged Welcome thus differs from a genuine one only in the field a test changed.
//
// Built from the production pieces (key schedule, tree hash, GroupInfo signing, build_welcome),
// so an unchanged forgery reproduces the inviter's own Welcome byte for byte (but for the HPKE
// encryption of the group secrets, which is randomised).

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "common/secure.hpp"
#include "mls/codec.hpp"
#include "mls/conformance/psk_secret.hpp"
#include "mls/group_ops.hpp"
#include "mls/group_state.hpp"
#include "mls/key_package.hpp"
#include "mls/key_schedule.hpp"
#include "mls/mls.hpp"
#include "mls/psk.hpp"
#include "mls/ratchet_tree.hpp"
#include "mls/transcript.hpp"
#include "mls/welcome.hpp"

namespace tovir::mls::testing {

/// What Welcomes are forged from: an inviter's state while its Add is pending.
struct WelcomeBase {
  SecretBytes init_secret;   // of the epoch the Add was committed in
  GroupContext context;      // of the epoch the Welcome admits to
  RatchetTree tree;          // of that epoch, the new member's leaf included
  std::uint32_t signer = 0;  // the inviter's leaf
};

/// The base of the group `group_id` stored in `inviter`, which has an add_member pending.
inline Expected<WelcomeBase> welcome_base(const Provider& inviter, BytesView group_id) {
  auto group = read_group(inviter, group_id);
  if (!group) return fail(group.error());
  if (!*group || !(*group)->pending_commit) return fail(Error::InvalidState);
  const GroupData& data = **group;
  WelcomeBase base;
  base.init_secret = data.epoch.init_secret;
  base.context = data.pending_commit->next.context;
  base.tree = data.pending_commit->next.tree;
  base.signer = data.epoch.own_leaf().value;
  return base;
}

/// The changes of one forgery, in the order they are applied; every derivation after a step
/// uses its result.
struct WelcomeChanges {
  /// 1. The tree, given the context it is going to (for leaves bound to the group). Its hash
  /// then becomes the context's tree_hash.
  std::function<void(RatchetTree&, const GroupContext&)> tree = {};
  /// 2. The context, tree hash included. The joiner secret, the epoch secrets and the
  /// confirmation tag are derived from the result.
  std::function<void(GroupContext&)> context = {};
  /// 3. The PSKs the group secrets name; their PSK secret enters the key schedule.
  std::vector<ResolvedPsk> psks = {};
  /// 4. The GroupInfo (the context, a ratchet_tree extension with the tree, the tag, the base's
  /// signer) before it is signed.
  std::function<void(GroupInfo&)> info = {};
  /// 5. The key that signs the GroupInfo; the inviter's when null.
  const SignatureKeyPair* signing_key = nullptr;
  /// 6. The finished Welcome.
  std::function<void(Welcome&)> welcome = {};
};

struct ForgedWelcome {
  Welcome welcome;
  GroupInfo info;    // as signed and encrypted
  RatchetTree tree;  // the tree after step 1
  SecretBytes joiner_secret;
};

/// A Welcome for `recipient` (encrypted to its init key and named by its reference) from `base`
/// with `changes`, signed by `inviter` unless the changes name another key.
inline Expected<ForgedWelcome> forge_welcome(const WelcomeBase& base,
                                             const SignatureKeyPair& inviter,
                                             const KeyPackage& recipient,
                                             const WelcomeChanges& changes = {}) {
  ForgedWelcome out;
  out.tree = base.tree;
  GroupContext context = base.context;
  if (changes.tree) changes.tree(out.tree, context);
  auto tree_hash = out.tree.tree_hash();
  if (!tree_hash) return fail(tree_hash.error());
  context.tree_hash = std::move(*tree_hash);
  if (changes.context) changes.context(context);

  // The key schedule of an Add without a path: a zero commit secret.
  auto psk_secret = derive_psk_secret(changes.psks);
  if (!psk_secret) return fail(psk_secret.error());
  auto joiner = derive_joiner_secret(base.init_secret, zero_secret(), context);
  if (!joiner) return fail(joiner.error());
  auto secrets = derive_epoch_secrets_from_joiner(*joiner, *psk_secret, context);
  if (!secrets) return fail(secrets.error());

  GroupInfo& info = out.info;
  info.group_context = std::move(context);
  auto tree_data = out.tree.encode();
  if (!tree_data) return fail(tree_data.error());
  info.extensions.push_back(Extension{kExtensionRatchetTree, std::move(*tree_data)});
  info.confirmation_tag = make_confirmation_tag(secrets->confirmation_key,
                                                info.group_context.confirmed_transcript_hash);
  info.signer = base.signer;
  if (changes.info) changes.info(info);
  const SignatureKeyPair& signing_key =
      changes.signing_key != nullptr ? *changes.signing_key : inviter;
  if (auto s = sign_group_info(info, signing_key); !s) return fail(s.error());

  auto ref = key_package_ref(recipient);
  if (!ref) return fail(ref.error());
  const WelcomeRecipient to{*ref, recipient.init_key, nullptr};
  auto welcome = build_welcome(info, *joiner, secrets->welcome_secret,
                               std::span<const WelcomeRecipient>(&to, 1));
  if (!welcome) return fail(welcome.error());
  if (!changes.psks.empty()) {
    // build_welcome names no PSKs: the group secrets are sealed again with them.
    GroupSecrets group_secrets;
    group_secrets.joiner_secret = *joiner;
    for (const ResolvedPsk& psk : changes.psks)
      group_secrets.psks.push_back(psk.id);
    auto plaintext = tls::encode_secret(group_secrets);
    if (!plaintext) return fail(plaintext.error());
    auto sealed = encrypt_with_label(recipient.init_key, kWelcomeEncryptionLabel,
                                     welcome->encrypted_group_info, *plaintext);
    if (!sealed) return fail(sealed.error());
    welcome->secrets[0].encrypted_group_secrets = std::move(*sealed);
  }
  if (changes.welcome) changes.welcome(*welcome);
  out.welcome = std::move(*welcome);
  out.joiner_secret = std::move(*joiner);
  return out;
}

/// The forged Welcome as an MLSMessage, as the worker receives it.
inline Expected<Bytes> welcome_message(const ForgedWelcome& forged) {
  MlsMessage message;
  message.message = forged.welcome;
  return tls::encode(message);
}

/// Gives a two-leaf `tree` (inviter at leaf 0, joiner at leaf 1) the shape it has when the
/// inviter committed an update path before the joiner was added: the root holds a key of that
/// path with the joiner unmerged below it, and the inviter's leaf is a commit leaf carrying the
/// path's parent hash, signed for the group of `context`.
inline Expected<void> add_committed_path(RatchetTree& tree, const GroupContext& context,
                                         const SignatureKeyPair& inviter) {
  ParentNode root;
  root.encryption_key = HpkeKeyPair::generate().public_key;
  root.unmerged_leaves = {1};
  if (auto s = tree.set_parent(NodeIndex{1}, std::move(root)); !s) return s;
  auto parent_hash = tree.update_parent_hashes(LeafIndex{0});
  if (!parent_hash) return fail(parent_hash.error());
  LeafNode leaf = *tree.leaf(LeafIndex{0});
  leaf.source = CommitSource{std::move(*parent_hash)};
  if (auto s = sign_leaf_node(leaf, inviter, {context.group_id, LeafIndex{0}}); !s) return s;
  return tree.set_leaf(LeafIndex{0}, std::move(leaf));
}

}  // namespace tovir::mls::testing
