// Makes the fuzzing inputs from the worker's own code, never from hand-written bytes.
//
//   fuzz_corpus fixture DIR   the fixture snapshots (harness/fixture.hpp): two fresh identities,
//                             then the same two paired with texts exchanged. Run once; the result
//                             is kept under tests/data/fuzz/fixture.
//   fuzz_corpus corpus DIR    the seed corpus, one folder per target, made against the fixtures:
//                             request lines of every command in both forms, snapshots reached by
//                             real operations and their sealed vault files, payloads, key
//                             packages, Welcomes, and frame sequences for alice's paired vault;
//                             key packages and Welcomes of peers of other implementations, in
//                             the shapes such peers choose (tests/support/crafted_peer.hpp).
//
// Both run at the fixtures' fixed time.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/hex.hpp"
#include "conversations/selection.hpp"
#include "harness/fixture.hpp"
#include "harness/frame_sequence.hpp"
#include "harness/positional.hpp"
#include "harness/targets.hpp"
#include "mls/mls.hpp"
#include "pairing/epochs.hpp"
#include "unlocked/unlock.hpp"
#include "pairing/invitation.hpp"
#include "pairing/key_packages.hpp"
#include "pairing/recovery_seed.hpp"
#include "platform/random.hpp"
#include "protocol/protocol.hpp"
#include "transport/frame.hpp"
#include "transport/history.hpp"
#include "transport/messaging.hpp"
#include "transport/payload.hpp"
#include "transport/receiving.hpp"
#include "unlocked/fingerprint.hpp"
#include "unlocked/snapshot_json.hpp"
#include "unlocked/transaction.hpp"
#include "vault/sealing.hpp"
#include "mls/peer_bounds.hpp"
#include "support/crafted_peer.hpp"

namespace tovir::fuzz {
namespace {

constexpr std::string_view kPassphrase = "correct horse battery staple";

[[noreturn]] void die(std::string_view what) {
  std::fprintf(stderr, "fuzz_corpus: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

template <class T>
T must(Result<T> r, std::string_view what) {
  if (!r) die(std::string(what) + ": " + r.error().to_text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("cannot write " + path.string());
}

SecretString snapshot_json(const Client& client) {
  return must(write_snapshot(client.snapshot()), "snapshot");
}

// --- Fixtures --------------------------------------------------------------------------------

void make_fixtures(const std::filesystem::path& dir) {
  ScratchDirectory scratch;
  auto alice = must(create_vault("alice", scratch.path() + "/alice", kPassphrase),
                    "create alice");
  auto bob = must(create_vault("bob", scratch.path() + "/bob", kPassphrase),
                  "create bob");
  write_file(dir / kAliceFresh, snapshot_json(*alice));
  write_file(dir / kBobFresh, snapshot_json(*bob));

  // bob invites alice, alice joins.
  const Bytes kp = must(pairing::key_package(must(ReadOnly::begin(*alice), "read")), "key package");
  const Bytes welcome =
      must(pairing::invite(*bob, kp, "alice", fingerprint(alice->snapshot().own_public)), "invite");
  must(pairing::join(*alice, welcome, "bob", fingerprint(bob->snapshot().own_public)), "join");

  // alice's two texts reach bob (his receipts wait in his outbox); bob's text reaches alice
  // (her receipt waits in hers, his text stays in his outbox).
  for (const char* text : {"Hi Bob!", "Are you there?"}) {
    const Bytes frame = must(transport::send(*alice, text), "alice sends");
    must(transport::receive_event(*bob, frame), "bob receives");
  }
  const Bytes from_bob = must(transport::send(*bob, "Yes, here."), "bob sends");
  must(transport::receive_event(*alice, from_bob), "alice receives");
  write_file(dir / kAlicePaired, snapshot_json(*alice));
  write_file(dir / kBobPaired, snapshot_json(*bob));
}

// --- Seeds -----------------------------------------------------------------------------------

class Corpus {
 public:
  explicit Corpus(std::filesystem::path dir) : dir_(std::move(dir)) {}

  void add(std::string_view target, std::string_view label, std::string_view bytes) {
    const std::size_t n = ++counts_[std::string(target)];
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%03zu-", n);
    write_file(dir_ / target / (prefix + std::string(label)), bytes);
  }
  void add(std::string_view target, std::string_view label, BytesView bytes) {
    add(target, label, as_text(bytes));
  }
  // JSON documents also seed the JSON reader.
  void add_json(std::string_view target, std::string_view label, std::string_view text) {
    add(target, label, text);
    add("json_reader", std::string(target) + "-" + std::string(label), text);
  }

 private:
  std::filesystem::path dir_;
  std::map<std::string, std::size_t> counts_;
};

// Sample values for a command's members, by member name.
struct Samples {
  Bytes frame;  // a real key package
  std::string fingerprint;

  void fill(std::string_view name, std::string& v) const {
    v = name == "expected" ? fingerprint
        : name == "handle" ? "alice"
        : name == "id"     ? transport::frame_id(frame)
                           : "bob";
  }
  void fill(std::string_view name, SecretString& v) const {
    v = name == "passphrase" ? SecretString(kPassphrase)
        : name == "seed"     ? SecretString(transport::frame_id(frame))
        : name == "query"    ? SecretString("see you")
                             : SecretString("Hello, Bob! \xc3\xa9\xf0\x9f\x98\x80 \"quoted\"\n");
  }
  void fill(std::string_view, bool& v) const { v = true; }
  void fill(std::string_view, std::uint64_t& v) const { v = 18446744073709551615u; }
  void fill(std::string_view, Bytes& v) const { v = frame; }
  void fill(std::string_view, protocol::CommandBox& v) const {
    v.command = std::make_unique<protocol::Command>();
    v.command->value.emplace<protocol::SendCommand>();
    fill("text", std::get<protocol::SendCommand>(v.command->value).text);
  }
};

template <std::size_t I = 0>
void add_requests(Corpus& corpus, const Samples& samples, std::string_view token) {
  if constexpr (I < std::variant_size_v<protocol::CommandVariant>) {
    protocol::Command command;
    auto& cmd = command.value.emplace<I>();
    auto fill = [&](std::string_view name, auto& field) { samples.fill(name, field); };
    cmd.fields(cmd, fill);
    const std::string op(protocol::op_name(command));
    corpus.add_json("request", op + "-object", protocol::encode_request(token, command));
    corpus.add_json("request", op + "-positional", encode_positional_request(token, command));
    // Every command addressed to a peer as well.
    protocol::Command wrapped;
    auto& conversation = wrapped.value.emplace<protocol::ConversationCommand>();
    conversation.peer = "bob";
    conversation.command.command = std::make_unique<protocol::Command>(std::move(command));
    corpus.add("request", op + "-in-conversation", protocol::encode_request(token, wrapped));
    add_requests<I + 1>(corpus, samples, token);
  }
}

// Snapshots reached by real operations on the fixtures, with their sealed vault files.
void add_snapshots(Corpus& corpus) {
  const SecretBytes key = fixture_vault_key();
  vault::Salt salt{};
  platform::random_bytes(salt);
  auto add = [&](std::string_view label, std::string_view json) {
    corpus.add_json("snapshot", label, json);
    corpus.add("vault", label, vault::seal_vault(key, salt, as_bytes(json)));
  };
  for (const auto name : {kAliceFresh, kBobFresh, kAlicePaired, kBobPaired}) {
    add(name, fixture_snapshot(name));
  }

  FixtureVault alice(fixture_snapshot(kAlicePaired));
  Client& c = alice.client();
  must(pairing::store_recovery_seed(c, std::string(64, 'a'), 1), "recovery seed");
  must(pairing::observe_peer_epoch(c, 2), "observe epoch");
  add("seed-and-epoch", snapshot_json(c));
  must(conversations::select_conversation(c, "carol", true), "select carol");
  must(conversations::request_contact(c), "request contact");
  add("parked-paired-and-new-contact", snapshot_json(c));
  must(conversations::select_conversation(c, "bob", false), "select bob");
  must(transport::delete_local_history(c), "delete history");
  add("history-deleted", snapshot_json(c));
  must(pairing::prepare_readd(c, 2), "prepare re-add");
  add("readd-pending", snapshot_json(c));

  FixtureVault bob(fixture_snapshot(kBobFresh));
  for (const char* peer : {"carol", "dave", "erin"}) {
    must(conversations::select_conversation(bob.client(), peer, true), "select");
  }
  add("unpaired-conversations", snapshot_json(bob.client()));
}

// A message frame from `from` carrying `payload` as it is: the worker itself sends only
// well-formed payloads, so crafted ones go straight to the group.
Bytes raw_frame(Client& from, std::string_view payload) {
  auto tx = must(Transaction::begin(from), "transaction");
  auto frame = tx.group()->create_application_message(tx.provider(), tx.signer(), as_bytes(payload));
  if (!frame) die("crafted frame");
  must(tx.commit(), "commit");
  return *frame;
}

std::string payload_text(const transport::Application& payload) {
  SecretString out;
  transport::write_payload(payload, out);
  return std::string(out);
}

Bytes sequence(std::initializer_list<BytesView> frames) {
  Bytes out;
  for (const BytesView f : frames) append_frame(out, f);
  return out;
}

void add_frames(Corpus& corpus) {
  // Frames already made when the fixtures were: bob's receipts for alice's texts and his own
  // text, which alice has seen.
  std::vector<Bytes> receipts;
  Bytes seen_text;
  const Snapshot bob_paired = *read_snapshot(fixture_snapshot(kBobPaired));
  for (const OutboxEntry& e : bob_paired.current.outbox) {
    if (e.receipt) {
      receipts.push_back(e.frame);
    } else {
      seen_text = e.frame;
    }
  }
  if (receipts.size() != 2 || seen_text.empty()) die("the paired fixtures are not as expected");
  corpus.add("receive", "receipt", sequence({receipts[0]}));
  corpus.add("receive", "receipts", sequence({receipts[0], receipts[1]}));
  corpus.add("receive", "seen-text", sequence({seen_text}));
  corpus.add("mls_message", "private-message", seen_text);
  corpus.add_json("payload", "text", payload_text(transport::TextPayload{SecretString("Hello")}));
  corpus.add_json("payload", "receipt",
             payload_text(transport::ReceiptPayload{transport::frame_id(seen_text)}));
  corpus.add_json("payload", "unicode-text",
             payload_text(transport::TextPayload{SecretString("\xe2\x82\xac \"x\"\t\\ \x7f")}));

  // New texts from bob, in order and out of order.
  {
    FixtureVault bob(fixture_snapshot(kBobPaired));
    std::vector<Bytes> texts;
    for (const char* text : {"one", "two", "three"}) {
      texts.push_back(must(transport::send(bob.client(), text), "bob sends"));
    }
    corpus.add("receive", "text", sequence({texts[0]}));
    corpus.add("receive", "skipped-generation", sequence({texts[1]}));
    corpus.add("receive", "in-order", sequence({texts[0], texts[1], texts[2]}));
    corpus.add("receive", "out-of-order", sequence({texts[2], texts[0], texts[1]}));
    corpus.add("receive", "repeat", sequence({texts[0], texts[0]}));
    corpus.add("receive", "mixed", sequence({texts[0], receipts[0], seen_text, texts[1]}));
  }
  {
    FixtureVault bob(fixture_snapshot(kBobPaired));
    const Bytes longest = must(transport::send(bob.client(), std::string(transport::kMaxTextSize, 'x')), "long");
    corpus.add("receive", "longest-text", sequence({longest}));
    const Bytes unicode = must(transport::send(bob.client(), "gr\xc3\xbc\xc3\x9f \xf0\x9f\x91\x8b"), "unicode");
    corpus.add("receive", "unicode-text", sequence({unicode}));
  }
  {
    // Payloads the worker never sends, each refused, then a genuine text.
    FixtureVault bob(fixture_snapshot(kBobPaired));
    Client& b = bob.client();
    const std::string alice_text_id =
        read_snapshot(fixture_snapshot(kAlicePaired))->current.outbox.front().id;
    const Bytes not_json = raw_frame(b, "hello");
    const Bytes white = raw_frame(b, payload_text(transport::TextPayload{SecretString(" \t")}));
    const Bytes too_long =
        raw_frame(b, payload_text(transport::TextPayload{SecretString(transport::kMaxTextSize + 1, 'y')}));
    const Bytes unknown = raw_frame(b, payload_text(transport::ReceiptPayload{std::string(64, 'a')}));
    const Bytes crafted_receipt =
        raw_frame(b, payload_text(transport::ReceiptPayload{alice_text_id}));
    const Bytes text = must(transport::send(b, "after all that"), "bob sends");
    corpus.add("receive", "refused-then-text", sequence({not_json, white, too_long, unknown, text}));
    corpus.add("receive", "crafted-receipt", sequence({crafted_receipt}));
  }
}

void add_pairing(Corpus& corpus) {
  const Bytes alice_kp = read_snapshot(fixture_snapshot(kAliceFresh))->current.key_package;
  const Bytes bob_kp = read_snapshot(fixture_snapshot(kBobFresh))->current.key_package;
  const std::string alice_fp = fingerprint(read_snapshot(fixture_snapshot(kAliceFresh))->own_public);
  corpus.add("mls_message", "key-package-bob", bob_kp);
  corpus.add("mls_message", "key-package-alice", alice_kp);

  // The Welcome of the fixtures' own pairing, and fresh ones from bob's fresh vault.
  const Bytes fixture_welcome = read_snapshot(fixture_snapshot(kBobPaired))->current.welcome;
  corpus.add("welcome", "fixture-pairing", fixture_welcome);
  corpus.add("mls_message", "welcome", fixture_welcome);
  for (int i = 0; i < 2; ++i) {
    FixtureVault bob(fixture_snapshot(kBobFresh));
    const Bytes welcome = must(pairing::invite(bob.client(), alice_kp, "alice", alice_fp), "invite");
    corpus.add("welcome", "fresh-invitation", welcome);
    if (i == 0) {
      // A frame of a group alice is not in.
      const Bytes other = must(transport::send(bob.client(), "wrong group"), "send");
      corpus.add("receive", "other-group", sequence({other}));
      corpus.add("receive", "not-a-frame", sequence({welcome, alice_kp}));
    }
  }
  {
    // A Welcome for a key package alice does not hold: one from a re-add.
    FixtureVault alice(fixture_snapshot(kAlicePaired));
    must(pairing::observe_peer_epoch(alice.client(), 1), "observe");
    must(pairing::prepare_readd(alice.client(), 1), "re-add");
    const Bytes readd_kp =
        must(pairing::key_package(must(ReadOnly::begin(alice.client()), "read")), "re-add key package");
    corpus.add("mls_message", "readd-key-package", readd_kp);
    FixtureVault bob(fixture_snapshot(kBobFresh));
    corpus.add("welcome", "other-key-package",
               must(pairing::invite(bob.client(), readd_kp, "alice", alice_fp), "invite"));
  }

  Samples samples{bob_kp, alice_fp};
  std::uint8_t token[32];
  platform::random_bytes(token);
  add_requests(corpus, samples, to_hex(token));
}

// Key packages and Welcomes of a peer "bob" of another implementation, in the shapes such a peer
// chooses: another implementation's defaults (GREASE in every list and extension list, all
// suites, X.509 listed), fields at their bounds, and hostile ones beyond them. The Welcomes are
// for alice's fresh key package; their peer is not the fixtures' bob, so a join gets as far as
// the fingerprint.
void add_peer_shapes(Corpus& corpus) {
  using testing::PeerShape;
  const Bytes alice_kp = read_snapshot(fixture_snapshot(kAliceFresh))->current.key_package;
  struct Shape {
    const char* label;
    PeerShape shape;
    bool welcome = true;  // false: only the key package has the shape
  };
  std::vector<Shape> shapes;
  shapes.push_back({"ordinary-implementation", testing::ordinary_implementation()});
  {
    PeerShape s;
    s.capabilities = testing::capabilities_of_encoded_size(mls::kMaxCapabilitiesLength);
    shapes.push_back({"capabilities-at-bound", s});
    s.capabilities = testing::capabilities_of_encoded_size(mls::kMaxCapabilitiesLength + 1);
    shapes.push_back({"capabilities-beyond-bound", s});
  }
  {
    PeerShape s;
    s.extra_capabilities = 100;
    shapes.push_back({"grease-hundredfold", s});
  }
  {
    PeerShape s = testing::ordinary_implementation();
    s.key_package_extensions.push_back(testing::filler_extension(12000, 0xfafa));
    shapes.push_back({"large-key-package-extension", s, false});
  }
  {
    PeerShape s;
    s.leaf_extensions = {testing::filler_extension(mls::kMaxLeafExtensionsLength)};
    shapes.push_back({"leaf-extensions-beyond-bound", s});
  }
  {
    PeerShape s;
    s.identity = Bytes(300, 'z');
    shapes.push_back({"long-identity", s});
  }
  {
    PeerShape s = testing::ordinary_implementation();
    s.group_id_length = mls::kMaxGroupIdLength;
    s.group_extensions = {testing::filler_extension(mls::kMaxGroupExtensionsLength - 6,
                                                    mls::kExtensionExternalSenders)};
    s.tree_leaves = pairing::kMaxJoinedTreeLeaves;
    shapes.push_back({"group-at-bounds", s});
    s.group_id_length = mls::kMaxGroupIdLength + 1;
    shapes.push_back({"group-id-beyond-bound", s});
    s.group_id_length = 32;
    s.tree_leaves = 2 * pairing::kMaxJoinedTreeLeaves;
    shapes.push_back({"tree-beyond-bound", s});
  }
  for (const Shape& shape : shapes) {
    testing::CraftedPeer peer("bob", shape.shape, kFixtureTime);
    corpus.add("mls_message", std::string("key-package-") + shape.label, peer.key_package());
    if (!shape.welcome) continue;
    const Bytes welcome = peer.invite(alice_kp);
    corpus.add("welcome", shape.label, welcome);
    corpus.add("mls_message", std::string("welcome-") + shape.label, welcome);
  }
}

}  // namespace
}  // namespace tovir::fuzz

int main(int argc, char** argv) {
  using namespace tovir::fuzz;
  if (argc != 3) die("usage: fuzz_corpus fixture|corpus DIR");
  use_fixed_clock();
  const std::string mode = argv[1];
  const std::filesystem::path dir = argv[2];
  if (mode == "fixture") {
    make_fixtures(dir);
  } else if (mode == "corpus") {
    Corpus corpus(dir);
    add_snapshots(corpus);
    add_frames(corpus);
    add_pairing(corpus);
    add_peer_shapes(corpus);
  } else {
    die("usage: fuzz_corpus fixture|corpus DIR");
  }
  return 0;
}
