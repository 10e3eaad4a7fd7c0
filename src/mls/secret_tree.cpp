/*
 * Derives the message keys and nonces of a group's senders from one encryption secret, replacing
 * secrets as it moves on. SecretTree begins with a secret at the root and expands it downwards
 * only when a leaf is first used, which leaves sibling secrets in the node list and a handshake
 * and an application ratchet for that leaf. Both key calls go through ratchet(), then step the
 * SenderRatchet it returns, which also keeps skipped keys for late messages. Serialised state is
 * accepted back only if is_consistent() holds, so every change must keep nodes, leaves and kept
 * keys in ascending order. Sender data keys are derived separately, without the tree.
 */
#include "mls/secret_tree.hpp"

#include <algorithm>
#include <utility>

#include "mls/cipher_suite.hpp"
#include "mls/codec.hpp"

namespace tovir::mls {

namespace {

// Format of serialised secret trees; bumped whenever the layout changes.
constexpr std::uint8_t kSecretTreeFormat = 1;

// The key, nonce and next secret of one generation all derive from the same ratchet secret;
// callers prepare it once as an ExpandKey.
Expected<RatchetKey> derive_key(const ExpandKey& secret, std::uint32_t generation) {
  // The labels "key" and "nonce" keep the two outputs apart although they share a secret and a
  // generation; next_ratchet_secret uses a third label, "secret".
  auto key = secret.derive_tree_secret("key", generation, kAeadKeyLength);
  if (!key) return fail(key.error());
  auto nonce = secret.derive_tree_secret("nonce", generation, kAeadNonceLength);
  if (!nonce) return fail(nonce.error());
  return RatchetKey{generation, std::move(*key), std::move(*nonce)};
}

Expected<SecretBytes> next_ratchet_secret(const ExpandKey& secret, std::uint32_t generation) {
  return secret.derive_tree_secret("secret", generation, kHashLength);
}

// Drops kept keys that fell more than the tolerance behind `highest`.
void prune(std::vector<RatchetKey>& kept, std::uint32_t highest, const RatchetPolicy& policy) {
  std::erase_if(kept, [&](const RatchetKey& k) {
    // The subtraction is unsigned, so no kept generation may exceed `highest`. With a tolerance of
    // 2 and highest 10, generations 8 and 9 stay and 7 goes.
    return highest - k.generation > policy.out_of_order_tolerance;
  });
}

// The range [first, last] of the leaves below `node` (or the leaf itself).
struct LeafSpan {
  std::uint64_t first;
  std::uint64_t last;
};
LeafSpan leaf_span(NodeIndex node) {
  // A node at level k sits in the middle of its subtree, 2^k - 1 array slots from the outermost
  // leaves, and leaf i is at slot 2i. Node 3 has level 2, so half is 3 and the span is leaves 0 to
  // 3; a leaf node has half 0 and spans itself. The 64-bit type keeps the sum from wrapping.
  const std::uint64_t half = (std::uint64_t{1} << level(node)) - 1;
  return {(node.value - half) / 2, (node.value + half) / 2};
}

}  // namespace

// --- SenderRatchet -------------------------------------------------------------------------------

Expected<RatchetKey> SenderRatchet::next_sending_key() {
  // The last generation could be handed out but the ratchet could not move past it.
  if (next_generation_ == UINT32_MAX) return fail(Error::Exhausted);
  const ExpandKey current(secret_);
  auto key = derive_key(current, next_generation_);
  if (!key) return fail(key.error());
  // The key and the next secret are both derived before any member changes, so a failure leaves
  // the ratchet at the same generation.
  auto next = next_ratchet_secret(current, next_generation_);
  if (!next) return fail(next.error());
  secret_ = std::move(*next);
  ++next_generation_;
  // A sending ratchet holds no keys of past generations.
  kept_.clear();
  return key;
}

Expected<RatchetKey> SenderRatchet::receiving_key(std::uint32_t generation,
                                                  const RatchetPolicy& policy) {
  // Generations already passed can only come from the kept keys, because the ratchet secret they
  // were derived from has been replaced.
  if (generation < next_generation_) {
    const auto it = std::find_if(kept_.begin(), kept_.end(), [&](const RatchetKey& k) {
      return k.generation == generation;
    });
    if (it == kept_.end()) return fail(Error::GenerationUnavailable);
    // The key is moved out and its entry erased, so asking for the same generation again gives
    // GenerationUnavailable.
    RatchetKey key = std::move(*it);
    kept_.erase(it);
    return key;
  }
  // This bounds the work one message can cause, since the loop below runs once per skipped
  // generation. With next generation 5 and a maximum distance of 1000, 1005 is accepted and 1006
  // is refused.
  if (generation - next_generation_ > policy.maximum_forward_distance) {
    return fail(Error::GenerationTooFar);
  }
  // next_generation_ becomes generation + 1 below, which would wrap to 0 here.
  if (generation == UINT32_MAX) return fail(Error::Exhausted);

  // Work on copies so that a failure leaves the ratchet as it was.
  SecretBytes secret = secret_;
  std::vector<RatchetKey> kept = kept_;
  // With next generation 5, a request for 9 and a tolerance of 2, generations 5 and 6 only advance
  // the secret, 7 and 8 are also kept, and 9 is derived after the loop.
  for (std::uint32_t j = next_generation_; j < generation; ++j) {
    const ExpandKey current(secret);
    if (generation - j <= policy.out_of_order_tolerance) {
      auto skipped = derive_key(current, j);
      if (!skipped) return fail(skipped.error());
      // Appending keeps the list ascending, because j starts at next_generation_ and everything
      // kept earlier is below that.
      kept.push_back(std::move(*skipped));
    }
    auto next = next_ratchet_secret(current, j);
    if (!next) return fail(next.error());
    secret = std::move(*next);
  }
  const ExpandKey current(secret);
  auto key = derive_key(current, generation);
  if (!key) return fail(key.error());
  auto next = next_ratchet_secret(current, generation);
  if (!next) return fail(next.error());

  // Nothing from here on returns an error, so the working copies can replace the members. Pruning
  // removes older keys that were within the tolerance before this jump.
  prune(kept, generation, policy);
  secret_ = std::move(*next);
  kept_ = std::move(kept);
  next_generation_ = generation + 1;
  return key;
}

std::vector<std::uint32_t> SenderRatchet::kept_generations() const {
  std::vector<std::uint32_t> out;
  out.reserve(kept_.size());
  for (const RatchetKey& k : kept_) out.push_back(k.generation);
  return out;
}

bool SenderRatchet::is_consistent(const RatchetPolicy& policy) const noexcept {
  if (secret_.size() != kHashLength) return false;
  // The newest generation is handed out rather than kept, so at most one key for each step of the
  // tolerance can remain.
  if (kept_.size() > policy.out_of_order_tolerance) return false;
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    const RatchetKey& k = kept_[i];
    if (k.key.size() != kAeadKeyLength || k.nonce.size() != kAeadNonceLength) return false;
    // This must come before the next check: it ensures that next_generation_ - 1 - k.generation
    // cannot wrap, even when next_generation_ is 0.
    if (k.generation >= next_generation_) return false;
    if (next_generation_ - 1 - k.generation > policy.out_of_order_tolerance) return false;
    if (i > 0 && kept_[i - 1].generation >= k.generation) return false;
  }
  return true;
}

// --- SecretTree ----------------------------------------------------------------------------------

Expected<SecretTree> SecretTree::create(BytesView encryption_secret, std::uint32_t n_leaves,
                                        RatchetPolicy policy) {
  if (!is_valid_leaf_count(n_leaves)) return fail(Error::InvalidValue);
  if (encryption_secret.size() != kHashLength) return fail(Error::InvalidKey);
  SecretTree tree;
  tree.state_.format = kSecretTreeFormat;
  tree.state_.n_leaves = n_leaves;
  tree.state_.policy = policy;
  // The root secret alone covers all leaves; no ratchet exists until a leaf is first asked for.
  tree.state_.nodes.push_back(NodeSecret{root(n_leaves).value, to_secret(encryption_secret)});
  return tree;
}

// Returns the leaf's ratchet of the given kind, creating both kinds on first use. The pointer
// refers into state_.leaves, so use it before another call inserts a leaf and moves the elements.
Expected<SenderRatchet*> SecretTree::ratchet(LeafIndex sender, RatchetKind kind) {
  if (sender.value >= state_.n_leaves) return fail(Error::InvalidState);
  auto pick = [kind](LeafRatchets& l) {
    return kind == RatchetKind::Handshake ? &l.handshake : &l.application;
  };
  auto& leaves = state_.leaves;
  auto leaf_it = std::lower_bound(
      leaves.begin(), leaves.end(), sender.value,
      [](const LeafRatchets& l, std::uint32_t leaf) { return l.leaf < leaf; });
  if (leaf_it != leaves.end() && leaf_it->leaf == sender.value) return pick(*leaf_it);

  // Start from the lowest held secret on the leaf's path to the root and walk down, keeping the
  // secrets of the siblings passed on the way.
  auto& nodes = state_.nodes;
  const NodeIndex target = to_node(sender);
  auto find_node = [&nodes](NodeIndex n) {
    return std::find_if(nodes.begin(), nodes.end(),
                        [n](const NodeSecret& s) { return s.node == n.value; });
  };
  auto start = find_node(target);
  for (NodeIndex n : direct_path(target, state_.n_leaves)) {
    if (start != nodes.end()) break;
    start = find_node(n);
  }
  if (start == nodes.end()) return fail(Error::InvalidState);

  std::vector<NodeSecret> siblings;
  SecretBytes secret = start->secret;
  // With 4 leaves and only root node 3 held, leaf 2 (node 4) goes right to node 5 and keeps the
  // secret of node 1, then goes left to node 4 and keeps that of node 6. The loop ends at a leaf,
  // so `node` is a parent in each pass and has both children.
  for (NodeIndex node{start->node}; node != target;) {
    auto left_secret = expand_with_label(secret, "tree", as_bytes("left"), kHashLength);
    auto right_secret = expand_with_label(secret, "tree", as_bytes("right"), kHashLength);
    if (!left_secret || !right_secret) return fail(Error::CryptoFailure);
    const NodeIndex l = *left(node);
    const NodeIndex r = *right(node);
    // In the array layout a left subtree has smaller indices than its parent and a right subtree
    // larger ones, so one comparison gives the direction.
    if (target < node) {
      siblings.push_back(NodeSecret{r.value, std::move(*right_secret)});
      secret = std::move(*left_secret);
      node = l;
    } else {
      siblings.push_back(NodeSecret{l.value, std::move(*left_secret)});
      secret = std::move(*right_secret);
      node = r;
    }
  }
  auto handshake = expand_with_label(secret, "handshake", {}, kHashLength);
  auto application = expand_with_label(secret, "application", {}, kHashLength);
  if (!handshake || !application) return fail(Error::CryptoFailure);

  // All derivations have succeeded, so the tree changes only now. The expanded secret must go, or
  // it would still yield the ratchets just started and its leaves would be covered twice. Erasing
  // comes before the insertions, which could invalidate `start`.
  nodes.erase(start);
  for (NodeSecret& s : siblings) nodes.push_back(std::move(s));
  std::sort(nodes.begin(), nodes.end(),
            [](const NodeSecret& a, const NodeSecret& b) { return a.node < b.node; });
  leaf_it = leaves.insert(
      std::lower_bound(leaves.begin(), leaves.end(), sender.value,
                       [](const LeafRatchets& l, std::uint32_t leaf) { return l.leaf < leaf; }),
      LeafRatchets{sender.value, SenderRatchet(std::move(*handshake)),
                   SenderRatchet(std::move(*application))});
  return pick(*leaf_it);
}

Expected<RatchetKey> SecretTree::next_sending_key(LeafIndex sender, RatchetKind kind) {
  auto r = ratchet(sender, kind);
  if (!r) return fail(r.error());
  return (*r)->next_sending_key();
}

// Starting the leaf's ratchets is not undone when the generation is then refused; the tree stays
// consistent, and a later call finds them in place.
Expected<RatchetKey> SecretTree::receiving_key(LeafIndex sender, RatchetKind kind,
                                               std::uint32_t generation) {
  auto r = ratchet(sender, kind);
  if (!r) return fail(r.error());
  return (*r)->receiving_key(generation, state_.policy);
}

// Unlike ratchet(), this never expands the tree: a leaf whose ratchets have not been started gives
// nullptr.
const SenderRatchet* SecretTree::find_ratchet(LeafIndex sender, RatchetKind kind) const noexcept {
  for (const LeafRatchets& l : state_.leaves) {
    if (l.leaf == sender.value) {
      return kind == RatchetKind::Handshake ? &l.handshake : &l.application;
    }
  }
  return nullptr;
}

std::vector<NodeIndex> SecretTree::held_node_secrets() const {
  std::vector<NodeIndex> out;
  for (const NodeSecret& s : state_.nodes) out.push_back(NodeIndex{s.node});
  return out;
}

bool SecretTree::is_consistent() const {
  if (state_.format != kSecretTreeFormat || !is_valid_leaf_count(state_.n_leaves)) return false;
  // Every leaf must be reachable exactly once: either through one held node secret above (or
  // at) it, or through its started ratchets. The leaves below the held entries must therefore
  // tile the leaf range without gaps or overlaps.
  std::vector<LeafSpan> spans;
  spans.reserve(state_.nodes.size() + state_.leaves.size());
  for (std::size_t i = 0; i < state_.nodes.size(); ++i) {
    const NodeSecret& s = state_.nodes[i];
    if (s.secret.size() != kHashLength || s.node >= node_width(state_.n_leaves)) return false;
    // Strictly ascending order also rules out duplicate entries.
    if (i > 0 && state_.nodes[i - 1].node >= s.node) return false;
    spans.push_back(leaf_span(NodeIndex{s.node}));
  }
  for (std::size_t i = 0; i < state_.leaves.size(); ++i) {
    const LeafRatchets& l = state_.leaves[i];
    if (l.leaf >= state_.n_leaves) return false;
    if (i > 0 && state_.leaves[i - 1].leaf >= l.leaf) return false;
    if (!l.handshake.is_consistent(state_.policy) ||
        !l.application.is_consistent(state_.policy)) {
      return false;
    }
    spans.push_back(leaf_span(to_node(LeafIndex{l.leaf})));
  }
  // Node and leaf entries were appended as two separate runs, so they have to be merged by first
  // leaf before gaps can be seen.
  std::sort(spans.begin(), spans.end(),
            [](const LeafSpan& a, const LeafSpan& b) { return a.first < b.first; });
  std::uint64_t expected_first = 0;
  for (const LeafSpan& s : spans) {
    // With 4 leaves, nodes 1 and 6 held and leaf 2 started, the spans are 0-1, 2 and 3, and
    // expected_first goes 0, 2, 3, 4. Holding nodes 1 and 3 together fails, as both spans begin at
    // 0.
    if (s.first != expected_first) return false;
    expected_first = s.last + 1;
  }
  return expected_first == state_.n_leaves;
}

Expected<SecretBytes> SecretTree::serialize() const { return tls::encode_secret(state_); }

Expected<SecretTree> SecretTree::deserialize(BytesView bytes) {
  auto state = tls::decode<State>(bytes);
  if (!state) return fail(state.error());
  SecretTree tree;
  tree.state_ = std::move(*state);
  // Decoded state reaches the caller only after this check, since the ratchet code relies on the
  // sorted lists and generation bounds it verifies.
  if (!tree.is_consistent()) return fail(Error::InvalidState);
  return tree;
}

// --- Sender data ---------------------------------------------------------------------------------

Expected<SenderDataKey> derive_sender_data_key(BytesView sender_data_secret,
                                               BytesView ciphertext) {
  // A ciphertext shorter than kHashLength is used whole, because first() must not be asked for
  // more bytes than there are.
  const BytesView sample = ciphertext.first(std::min(ciphertext.size(), kHashLength));
  const ExpandKey secret(sender_data_secret);
  auto key = secret.expand_with_label("key", sample, kAeadKeyLength);
  if (!key) return fail(key.error());
  auto nonce = secret.expand_with_label("nonce", sample, kAeadNonceLength);
  if (!nonce) return fail(nonce.error());
  return SenderDataKey{std::move(*key), std::move(*nonce)};
}

}  // namespace tovir::mls
