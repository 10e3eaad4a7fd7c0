#pragma once
// The secret tree of an epoch and the sender ratchets at its leaves: the keys and nonces that
// protect each member's encrypted handshake and application messages, and the sender-data key.
//
// Forward secrecy: a tree node's secret is deleted once its children are derived, a leaf's
// secret once its two ratchets start, a ratchet secret once the next one is derived, and a
// message key as soon as it is handed out. A receiver may keep the keys of a few skipped
// generations for messages that arrive out of order (RatchetPolicy); a sender keeps none.
//
// The nonce returned here is the ratchet nonce; mixing in the per-message reuse guard is the
// caller's job.
//
// State can be serialised and restored; a restored tree continues exactly where the saved one
// stopped.

#include <cstdint>
#include <vector>

#include "common/secure.hpp"
#include "mls/error.hpp"
#include "mls/tree_math.hpp"

namespace tovir::mls {

/// Generations behind the highest one received whose unused keys are kept.
inline constexpr std::uint32_t kOutOfOrderTolerance = 5;
/// How far beyond the next expected generation a received generation may lie.
inline constexpr std::uint32_t kMaximumForwardDistance = 1000;

struct RatchetPolicy {
  /// Keys of generations g with highest_received - g <= out_of_order_tolerance are kept until
  /// used; older ones are deleted.
  std::uint32_t out_of_order_tolerance = kOutOfOrderTolerance;
  /// A received generation more than this many steps beyond the next expected one is refused
  /// (deriving that far would cost time and hold many keys).
  std::uint32_t maximum_forward_distance = kMaximumForwardDistance;

  static void fields(auto& self, auto& v) {
    v(self.out_of_order_tolerance, self.maximum_forward_distance);
  }
  friend bool operator==(const RatchetPolicy&, const RatchetPolicy&) = default;
};

/// The message key and nonce of one generation of a ratchet.
struct RatchetKey {
  std::uint32_t generation = 0;
  SecretBytes key;    // AEAD.Nk bytes
  SecretBytes nonce;  // AEAD.Nn bytes

  static void fields(auto& self, auto& v) { v(self.generation, self.key, self.nonce); }
};

/// One hash ratchet: ratchet secret j gives key j, nonce j and ratchet secret j + 1.
class SenderRatchet {
 public:
  SenderRatchet() = default;
  /// Starts at generation 0 from `initial_secret` (Nh bytes).
  explicit SenderRatchet(SecretBytes initial_secret) : secret_(std::move(initial_secret)) {}

  /// The key of the next generation, for sending; the ratchet moves past it. Exhausted when the
  /// generation counter is used up.
  [[nodiscard]] Expected<RatchetKey> next_sending_key();
  /// The key of `generation`, for receiving; it is deleted from the ratchet. Generations between
  /// the next expected one and `generation` are skipped, keeping the keys `policy` allows.
  /// GenerationUnavailable for a generation already used or no longer kept, GenerationTooFar for
  /// one beyond the policy's forward distance.
  [[nodiscard]] Expected<RatchetKey> receiving_key(std::uint32_t generation, const RatchetPolicy& policy);

  /// The generation the ratchet secret is at (the next one to be sent or derived).
  std::uint32_t next_generation() const noexcept { return next_generation_; }
  /// Generations whose keys are held for late messages, ascending.
  std::vector<std::uint32_t> kept_generations() const;

  /// True when the state is consistent (secret and key lengths, kept keys ascending, behind the
  /// ratchet and within the policy); checked when state is restored.
  bool is_consistent(const RatchetPolicy& policy) const noexcept;

  static void fields(auto& self, auto& v) {
    v(self.secret_, self.next_generation_, self.kept_);
  }

 private:
  SecretBytes secret_;
  std::uint32_t next_generation_ = 0;
  std::vector<RatchetKey> kept_;  // ascending generations, all below next_generation_
};

/// The two ratchets of a content type.
enum class RatchetKind : std::uint8_t {
  Handshake,
  Application,
};

class SecretTree {
 public:
  /// An empty tree with no leaves; every key request fails with InvalidState.
  SecretTree() = default;

  /// The tree of an epoch rooted at `encryption_secret` (Nh bytes) over `n_leaves` leaves (a
  /// power of two). InvalidValue for another leaf count, InvalidKey for another secret length.
  [[nodiscard]] static Expected<SecretTree> create(BytesView encryption_secret, std::uint32_t n_leaves,
                                     RatchetPolicy policy = {});

  /// The next key of `sender`'s ratchet of `kind`, for sending. InvalidState for a leaf outside
  /// the tree.
  [[nodiscard]] Expected<RatchetKey> next_sending_key(LeafIndex sender, RatchetKind kind);
  /// The key of `generation` of `sender`'s ratchet, for receiving (see SenderRatchet).
  [[nodiscard]] Expected<RatchetKey> receiving_key(LeafIndex sender, RatchetKind kind,
                                     std::uint32_t generation);

  std::uint32_t leaf_count() const noexcept { return state_.n_leaves; }
  const RatchetPolicy& policy() const noexcept { return state_.policy; }
  /// The ratchet of `sender` and `kind` if it has been started, for inspection.
  const SenderRatchet* find_ratchet(LeafIndex sender, RatchetKind kind) const noexcept;
  /// Tree nodes whose secrets are still held, ascending.
  std::vector<NodeIndex> held_node_secrets() const;

  /// The whole state in a self-describing versioned encoding. Secret.
  [[nodiscard]] Expected<SecretBytes> serialize() const;
  /// The inverse; InvalidState (or a decoding error) when the bytes are not a consistent state.
  [[nodiscard]] static Expected<SecretTree> deserialize(BytesView bytes);

 private:
  struct NodeSecret {
    std::uint32_t node = 0;
    SecretBytes secret;
    static void fields(auto& self, auto& v) { v(self.node, self.secret); }
  };
  struct LeafRatchets {
    std::uint32_t leaf = 0;
    SenderRatchet handshake;
    SenderRatchet application;
    static void fields(auto& self, auto& v) { v(self.leaf, self.handshake, self.application); }
  };
  struct State {
    std::uint8_t format = 0;
    std::uint32_t n_leaves = 0;
    RatchetPolicy policy;
    std::vector<NodeSecret> nodes;      // ascending node index
    std::vector<LeafRatchets> leaves;   // ascending leaf index
    static void fields(auto& self, auto& v) {
      v(self.format, self.n_leaves, self.policy, self.nodes, self.leaves);
    }
  };

  [[nodiscard]] Expected<SenderRatchet*> ratchet(LeafIndex sender, RatchetKind kind);
  bool is_consistent() const;

  State state_;
};

/// The key and nonce that protect a PrivateMessage's sender data.
struct SenderDataKey {
  SecretBytes key;
  SecretBytes nonce;
};

/// Derived from the sender-data secret and the first Nh bytes of the message's content
/// ciphertext (all of it when shorter).
[[nodiscard]] Expected<SenderDataKey> derive_sender_data_key(BytesView sender_data_secret,
                                               BytesView ciphertext);

}  // namespace tovir::mls
