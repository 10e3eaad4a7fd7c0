// Benchmarks of the application-facing MLS group API, each beside its floor in the same process:
//  - building a key package (and storing its private keys);
//  - creating a group and adding a member (commit, GroupInfo, Welcome);
//  - joining from that Welcome, beside the floor of its unavoidable public-key operations and
//    hashing (BM_Floor_Join; the target is at most 1.3 times the floor);
//  - protecting and unprotecting an application message of 100 and 4000 bytes
//    (BM_Group_Protect / BM_Group_Unprotect) against the floor of one Ed25519 signature plus one
//    AES-128-GCM seal (BM_Floor_Protect) and one verification plus one open
//    (BM_Floor_Unprotect), shared with mls_crypto.cpp (mls_floor.hpp). The target is at most 1.5 times the
//    floor.
// Between the two, BM_Part_FramingProtect / BM_Part_FramingUnprotect run the framing layer alone
// (sign and encrypt, decrypt and verify) on the same group's state, without the group's checks,
// its write-through to the storage and the MLSMessage envelope, so that the group layer's own
// share can be read off.
// The serialized sizes of the key package, the Welcome and each message are reported as the
// counter "frame_bytes".

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/secure.hpp"
#include "mls/cipher_suite.hpp"
#include "mls/framing.hpp"
#include "mls/group_ops.hpp"
#include "mls/group_state.hpp"
#include "mls/key_schedule.hpp"
#include "mls/leaf_node.hpp"
#include "mls/mls.hpp"
#include "mls/ratchet_tree.hpp"
#include "mls/welcome.hpp"
#include "mls/wire_basics.hpp"
#include "mls_floor.hpp"

namespace tovir::mls {
namespace {

using floor::kAadLength;
using floor::kLongMessage;
using floor::kShortMessage;
constexpr std::uint64_t kNow = 1704067200;

// Benchmarks must not silently measure a failing path.
template <class T>
T must(Expected<T> value) {
  if (!value) std::abort();
  return std::move(*value);
}
void must(const Expected<void>& status) {
  if (!status) std::abort();
}

struct Client {
  explicit Client(std::string_view name) : identity(name) {
    must(store_signature_key_pair(provider, signer));
  }
  BytesView id() const { return as_bytes(identity); }

  std::string identity;
  Provider provider;
  SignatureKeyPair signer = SignatureKeyPair::generate();
};

ValidatedKeyPackage validated(const Bytes& bytes) {
  const MlsMessage message = must(decode_message(bytes));
  const auto* kp = std::get_if<KeyPackage>(&message.message);
  if (kp == nullptr) std::abort();
  return must(validate_key_package(*kp, kNow));
}

Welcome welcome_of(const Bytes& bytes) {
  const MlsMessage message = must(decode_message(bytes));
  const auto* welcome = std::get_if<Welcome>(&message.message);
  if (welcome == nullptr) std::abort();
  return *welcome;
}

PrivateMessage private_message_of(const Bytes& bytes) {
  MlsMessage message = must(decode_message(bytes));
  auto* pm = std::get_if<PrivateMessage>(&message.message);
  if (pm == nullptr) std::abort();
  return std::move(*pm);
}

// Alice and bob in a two-member group, as the message benchmarks need them.
struct Pair {
  Pair() {
    alice_group.emplace(must(Group::create(alice.provider, alice.signer, alice.id(), kNow)));
    const Bytes package = must(create_key_package(bob.provider, bob.id(), bob.signer, kNow));
    const Bytes welcome =
        must(alice_group->add_member(alice.provider, alice.signer, validated(package)));
    must(alice_group->merge_pending_commit(alice.provider));
    bob_group.emplace(must(Group::join(bob.provider, welcome_of(welcome), kNow)));
  }
  Client alice{"alice"};
  Client bob{"bob"};
  std::optional<Group> alice_group;
  std::optional<Group> bob_group;
};

// --- The floor --------------------------------------------------------------------------------

using floor::BM_Floor_Protect;
using floor::BM_Floor_Unprotect;
BENCHMARK(BM_Floor_Protect)->Arg(kShortMessage)->Arg(kLongMessage);
BENCHMARK(BM_Floor_Unprotect)->Arg(kShortMessage)->Arg(kLongMessage);

// --- Group operations ----------------------------------------------------------------------------

void BM_KeyPackage_Create(benchmark::State& state) {
  const SignatureKeyPair signer = SignatureKeyPair::generate();
  std::size_t size = 0;
  for (auto _ : state) {
    Provider provider;  // a fresh storage, so that it does not grow with the iterations
    const Bytes package = must(create_key_package(provider, as_bytes("bob"), signer, kNow));
    size = package.size();
    benchmark::DoNotOptimize(package.data());
  }
  state.counters["frame_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_KeyPackage_Create);

void BM_Group_CreateAddWelcome(benchmark::State& state) {
  Client bob("bob");
  const ValidatedKeyPackage package =
      validated(must(create_key_package(bob.provider, bob.id(), bob.signer, kNow)));
  const SignatureKeyPair alice_signer = SignatureKeyPair::generate();
  std::size_t size = 0;
  for (auto _ : state) {
    Provider provider;
    Group group = must(Group::create(provider, alice_signer, as_bytes("alice"), kNow));
    const Bytes welcome = must(group.add_member(provider, alice_signer, package));
    must(group.merge_pending_commit(provider));
    size = welcome.size();
    benchmark::DoNotOptimize(welcome.data());
  }
  state.counters["frame_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_Group_CreateAddWelcome);

void BM_Group_Join(benchmark::State& state) {
  Client alice("alice");
  Client bob("bob");
  const Bytes package = must(create_key_package(bob.provider, bob.id(), bob.signer, kNow));
  const std::vector<StorageEntry> before_join = bob.provider.storage().read().entries();
  Group group = must(Group::create(alice.provider, alice.signer, alice.id(), kNow));
  const Welcome welcome =
      welcome_of(must(group.add_member(alice.provider, alice.signer, validated(package))));
  for (auto _ : state) {
    // Joining consumes the key package: the storage is set back before each join.
    state.PauseTiming();
    {
      auto guard = bob.provider.storage().write();
      if (!guard.fill(before_join)) std::abort();
    }
    state.ResumeTiming();
    Group joined = must(Group::join(bob.provider, welcome, kNow));
    benchmark::DoNotOptimize(joined.epoch());
  }
}
BENCHMARK(BM_Group_Join);

// The floor of joining: what no join can skip. One HPKE open of the GroupSecrets, the GroupInfo
// signature, the inviter's leaf signature (the joiner's own leaf is its key package's, signed by
// itself) and the tree hash that the GroupInfo's context commits to. Target: BM_Group_Join at
// most 1.3 times this.
void BM_Floor_Join(benchmark::State& state) {
  Client alice("alice");
  Client bob("bob");
  const Bytes package = must(create_key_package(bob.provider, bob.id(), bob.signer, kNow));
  Group group = must(Group::create(alice.provider, alice.signer, alice.id(), kNow));
  const Welcome welcome =
      welcome_of(must(group.add_member(alice.provider, alice.signer, validated(package))));
  const EncryptedGroupSecrets& entry = welcome.secrets.front();
  const auto record = bob.provider.storage().read().get(key_package_storage_key(entry.new_member));
  if (!record) std::abort();
  const HpkeKeyPair init_key = must(decode_key_package_record(*record)).init_key_pair();
  const GroupSecrets secrets = must(decrypt_group_secrets(welcome, entry, init_key));
  const GroupInfo info = must(
      decrypt_group_info(welcome, must(derive_welcome_secret(secrets.joiner_secret, zero_secret()))));
  std::optional<RatchetTree> tree;
  for (const Extension& ext : info.extensions) {
    if (ext.extension_type == kExtensionRatchetTree) tree = must(RatchetTree::decode(ext.extension_data));
  }
  if (!tree) std::abort();
  const LeafIndex inviter{info.signer};
  const LeafNode& inviter_leaf = *tree->leaf(inviter);
  const LeafNodeGroupBinding binding{info.group_context.group_id, inviter};
  for (auto _ : state) {
    auto opened = decrypt_group_secrets(welcome, entry, init_key);
    const bool info_signed = verify_group_info_signature(info, inviter_leaf.signature_key);
    const bool leaf_signed = verify_leaf_node_signature(inviter_leaf, binding);
    auto tree_hash = tree->tree_hash();
    if (!opened || !info_signed || !leaf_signed || !tree_hash) std::abort();
    benchmark::DoNotOptimize(opened);
    benchmark::DoNotOptimize(tree_hash);
  }
}
BENCHMARK(BM_Floor_Join);

void BM_Group_Protect(benchmark::State& state) {
  Pair pair;
  const Bytes message(static_cast<std::size_t>(state.range(0)), 0x33);
  std::size_t size = 0;
  for (auto _ : state) {
    const Bytes frame = must(pair.alice_group->create_application_message(
        pair.alice.provider, pair.alice.signer, message));
    size = frame.size();
    benchmark::DoNotOptimize(frame.data());
  }
  state.counters["frame_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_Group_Protect)->Arg(kShortMessage)->Arg(kLongMessage);

void BM_Group_Unprotect(benchmark::State& state) {
  Pair pair;
  const Bytes message(static_cast<std::size_t>(state.range(0)), 0x33);
  for (auto _ : state) {
    // Each frame can be received once: a new one is made, untimed, for every iteration.
    state.PauseTiming();
    const PrivateMessage frame =
        private_message_of(must(pair.alice_group->create_application_message(
            pair.alice.provider, pair.alice.signer, message)));
    state.ResumeTiming();
    ProcessedMessage processed = must(pair.bob_group->process_message(pair.bob.provider, frame));
    benchmark::DoNotOptimize(processed.application_data.data());
  }
}
BENCHMARK(BM_Group_Unprotect)->Arg(kShortMessage)->Arg(kLongMessage);

// --- The framing layer alone on the group's state ------------------------------------------------

AuthenticatedContent signed_application(const GroupData& group, const SignatureKeyPair& signer,
                                        const Bytes& message) {
  FramedContent framed;
  framed.group_id = group.epoch.context.group_id;
  framed.epoch = group.epoch.context.epoch;
  framed.sender.value = MemberSender{group.epoch.own_leaf().value};
  framed.content = ApplicationContent{to_secret(message)};
  return must(
      sign_content(WireFormat::PrivateMessage, std::move(framed), group.epoch.context, signer));
}

void BM_Part_FramingProtect(benchmark::State& state) {
  Pair pair;
  GroupData alice = *must(read_group(pair.alice.provider, pair.alice_group->group_id()));
  const Bytes message(static_cast<std::size_t>(state.range(0)), 0x33);
  for (auto _ : state) {
    const AuthenticatedContent content = signed_application(alice, pair.alice.signer, message);
    PrivateMessage frame =
        must(protect_private(content, alice.secret_tree, alice.epoch.sender_data_secret));
    benchmark::DoNotOptimize(frame.ciphertext.data());
  }
}
BENCHMARK(BM_Part_FramingProtect)->Arg(kShortMessage)->Arg(kLongMessage);

void BM_Part_FramingUnprotect(benchmark::State& state) {
  Pair pair;
  GroupData alice = *must(read_group(pair.alice.provider, pair.alice_group->group_id()));
  GroupData bob = *must(read_group(pair.bob.provider, pair.bob_group->group_id()));
  const Bytes message(static_cast<std::size_t>(state.range(0)), 0x33);
  const MemberSignatureKeys keys = [&bob](LeafIndex leaf) -> std::optional<Bytes> {
    const LeafNode* node = bob.epoch.tree.leaf(leaf);
    if (node == nullptr) return std::nullopt;
    return node->signature_key;
  };
  for (auto _ : state) {
    state.PauseTiming();
    const AuthenticatedContent content = signed_application(alice, pair.alice.signer, message);
    const PrivateMessage frame =
        must(protect_private(content, alice.secret_tree, alice.epoch.sender_data_secret));
    state.ResumeTiming();
    VerifiedContent verified = must(unprotect_private(frame, bob.epoch.context, bob.secret_tree,
                                                      bob.epoch.sender_data_secret, keys));
    benchmark::DoNotOptimize(verified.application_data());
  }
}
BENCHMARK(BM_Part_FramingUnprotect)->Arg(kShortMessage)->Arg(kLongMessage);

}  // namespace
}  // namespace tovir::mls

BENCHMARK_MAIN();
