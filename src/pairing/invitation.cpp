#include "pairing/invitation.hpp"

#include "mls/key_package.hpp"
#include "pairing/key_packages.hpp"
#include "unlocked/fingerprint.hpp"
#include "unlocked/handle.hpp"
#include "unlocked/transaction.hpp"

namespace tovir::pairing {

namespace {

// The handle checks that keep the vault openable: no pairing with the own handle in another
// letter case, and no second conversation whose peer differs only in letter case.
bool peer_conflicts(const Client& client, std::string_view peer) {
  const Snapshot& s = client.snapshot();
  if (same_handle_ignoring_case(peer, s.handle)) return true;
  for (const Conversation& c : s.conversations) {
    if (same_handle_ignoring_case(c.peer, peer)) return true;
  }
  return false;
}

// The fields of a freshly paired current conversation.
void set_paired(Transaction& tx, std::string_view peer, BytesView peer_public, mls::Group group) {
  Conversation& c = tx.current();
  c.peer = std::string(peer);
  c.public_key = to_bytes(peer_public);
  c.verified = true;
  c.group_id = group.group_id();
  c.readd = false;
  c.request = false;
  tx.group() = std::move(group);
}

const mls::Member* find_member(const std::vector<mls::Member>& members, std::string_view handle) {
  for (const auto& m : members) {
    const Bytes* identity = m.credential.basic_identity();
    if (identity != nullptr && equal(*identity, as_bytes(handle))) return &m;
  }
  return nullptr;
}

}  // namespace

Result<Bytes> invite(Client& client, BytesView frame, std::string_view peer,
                     std::string_view expected) {
  auto tx = Transaction::begin(client);
  if (!tx) return fail(tx.error());
  const Conversation& current = client.current();
  if (client.paired()) return fail(ErrorKind::AlreadyPaired);
  if (!current.peer.empty() && !same_handle_exact(current.peer, peer)) {
    return fail(ErrorKind::IdentityMismatch);
  }
  if (valid_handle(peer) && peer_conflicts(client, peer)) return fail(ErrorKind::InvalidHandle);
  auto package = validated_package(client.snapshot().handle, frame, peer);
  if (!package) return fail(package.error());
  if (fingerprint(package->signature_key()) != expected) return fail(ErrorKind::IdentityMismatch);

  // Every MLS step below changes the storage; a failure rolls all of it back.
  auto group =
      mls::Group::create(tx->provider(), tx->signer(), as_bytes(client.snapshot().handle),
                         now_seconds());
  if (!group) return tx->abandon(CoreError::operation("conversation creation"));
  auto welcome = group->add_member(tx->provider(), tx->signer(), *package);
  if (!welcome) return tx->abandon(CoreError::operation("conversation invitation"));
  if (!group->merge_pending_commit(tx->provider())) {
    return tx->abandon(CoreError::operation("invitation commit"));
  }

  set_paired(*tx, peer, package->signature_key(), std::move(*group));
  tx->current().welcome = *welcome;
  if (auto written = tx->commit(); !written) return fail(written.error());
  return std::move(*welcome);
}

Result<void> join(Client& client, BytesView frame, std::string_view peer,
                  std::string_view expected) {
  auto tx = Transaction::begin(client);
  if (!tx) return fail(tx.error());
  const Snapshot& s = client.snapshot();
  if (client.paired()) return fail(ErrorKind::AlreadyPaired);
  if (!s.current.peer.empty() && !same_handle_exact(s.current.peer, peer)) {
    return fail(ErrorKind::IdentityMismatch);
  }
  if (!valid_handle(peer) || same_handle_exact(peer, s.handle) || peer_conflicts(client, peer) ||
      frame.size() > kMaxMessageSize) {
    return fail(ErrorKind::InvalidHandle);
  }
  auto message = mls::decode_message(frame);
  if (!message) return fail(ErrorKind::RejectedEnvelope);
  const auto* welcome = std::get_if<mls::Welcome>(&message->message);
  if (welcome == nullptr) return fail(ErrorKind::RejectedEnvelope);

  // Only the key package this conversation offers may be used: another conversation's package
  // used up here would leave that conversation offering a package no Welcome can open.
  const auto offered = mls::decode_key_package_message(s.current.key_package);
  if (!offered) return fail(ErrorKind::RejectedEnvelope);
  const auto offered_ref = mls::key_package_ref(*offered);
  if (!offered_ref) return fail(ErrorKind::RejectedEnvelope);

  auto group = mls::Group::join(tx->provider(), *welcome, *offered_ref, now_seconds());
  // An empty group id is valid MLS, but the vault reads an empty group_id as "unpaired": storing
  // one would leave a vault that no longer opens. A tree wider than a conversation needs would be
  // kept (and worked through) for as long as the group lives.
  if (!group || group->group_id().empty() || group->leaf_count() > kMaxJoinedTreeLeaves) {
    return tx->abandon(error(ErrorKind::RejectedEnvelope));
  }

  // The group has the two expected members, the peer the one whose fingerprint was confirmed.
  const auto members = group->members();
  const mls::Member* peer_member = find_member(members, peer);
  if (peer_member == nullptr ||
      !check_members(*group, s.handle, s.own_public, peer, peer_member->signature_key) ||
      fingerprint(peer_member->signature_key) != expected) {
    return tx->abandon(error(ErrorKind::IdentityMismatch));
  }

  const Bytes peer_public = peer_member->signature_key;
  set_paired(*tx, peer, peer_public, std::move(*group));
  return tx->commit();
}

Bytes saved_welcome(const ReadOnly& vault) {
  return vault.current().welcome;
}

}  // namespace tovir::pairing
