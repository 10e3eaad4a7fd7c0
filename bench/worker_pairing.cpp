// Pairing through the worker, request to reply, beside the bare MLS operation plus one
// checkpoint of the same vault in-process:
//  - `invite`: create a group, add the contact's key package, merge, Welcome;
//  - `join`: process a Welcome;
//  - `search` over 32 conversations of 500 entries.

#include <benchmark/benchmark.h>

#include <chrono>

#include "bench_vaults.hpp"
#include "bench_worker.hpp"
#include "kept_heap.hpp"
#include "common/hex.hpp"
#include "conversations/selection.hpp"

namespace {

using namespace tovir;
using namespace tovir::bench;
using Clock = std::chrono::steady_clock;

// Each pairing iteration adds a conversation to the same vault, so the four pairing benchmarks fix
// their iteration count to this value instead of letting the library choose one that could pass
// the limit.
constexpr int kPairings = 30;  // a vault holds at most 32 conversations

// A contact that exists only in this process: a signature key and a provider for its key
// packages and groups.
struct Contact {
  std::string handle;
  mls::SignatureKeyPair signer = mls::SignatureKeyPair::generate();
  mls::Provider provider;
  explicit Contact(std::string h) : handle(std::move(h)) {}
  Bytes key_package() {
    return *mls::create_key_package(provider, as_bytes(handle), signer, now_seconds());
  }
  /// A Welcome that adds the owner of `key_package` to a new group of this contact's.
  Bytes welcome_for(BytesView key_package) {
    // Goes from the contact's side through the whole invitation: decode the frame, validate the
    // package at the current time, create a group and add the member. The group is a local that
    // ends with this call and its pending commit is never merged, because only the Welcome is
    // needed.
    auto message = mls::decode_message(key_package);
    auto package = mls::validate_key_package(std::get<mls::KeyPackage>(message->message),
                                             now_seconds());
    auto group = mls::Group::create(provider, signer, as_bytes(handle), now_seconds());
    return *group->add_member(provider, signer, *package);
  }
};

// Returns the array's text with both brackets. For `{"frame":[1,2]}` and `frame`, `at` is 1, the
// bracket opens at 1 + 5 + 3 = 9 and closes at 13, and the length 13 - 1 - 5 - 2 = 5 gives
// `[1,2]`. The field must be present and hold a flat array, since the first closing bracket ends
// it.
std::string field_bytes(const std::string& reply, const std::string& name) {
  const auto at = reply.find("\"" + name + "\":[");
  const auto end = reply.find(']', at);
  return reply.substr(at + name.size() + 3, end - at - name.size() - 2);
}

// Reads the decimal array that `field_bytes` cuts out, starting at index 1 to skip the opening
// bracket. With `[7,255]`, `stoul` consumes one character, the comma is stepped over, then three
// more are consumed and the closing bracket at index 6 ends the loop. An empty array gives no
// bytes.
Bytes parse_bytes(const std::string& array_text) {
  Bytes out;
  std::size_t i = 1;
  while (i < array_text.size() && array_text[i] != ']') {
    std::size_t next = 0;
    out.push_back(static_cast<std::uint8_t>(std::stoul(array_text.substr(i), &next)));
    i += next;
    if (array_text[i] == ',') ++i;
  }
  return out;
}

void BM_Invite_Worker(benchmark::State& state) {
  const auto dir = fresh_dir("invite");
  // Declared before the worker, so it is destroyed after it and the directory outlives the process
  // using it.
  const RemovedAtEnd cleanup{dir};
  { auto c = must(create_vault("alice", dir.string(), kPassphrase)); }
  // The client that created the vault was destroyed at the end of its block, before the worker
  // starts on the same directory.
  WorkerProcess worker(dir);
  worker.send(kOpenRequest);
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Contact contact("peer" + std::to_string(i++));
    // The conversation is created while the clock is stopped, so that only the invitation itself
    // is timed.
    worker.send(R"({"op":"select_conversation","peer":")" + contact.handle + R"(","create":true})");
    // The request carries the fingerprint of the contact's real signature key as `expected`,
    // matching the key package in `frame`.
    const std::string request = R"({"op":"invite","frame":)" + bytes_json(contact.key_package()) +
                                R"(,"peer":")" + contact.handle + R"(","expected":")" +
                                fingerprint(contact.signer.public_key()) + "\"}";
    state.ResumeTiming();
    const std::string reply = worker.send(request);
    // `rfind` with position 0 tests only the start of the reply. An error message is cut to 200
    // characters because replies can carry long byte arrays.
    if (reply.rfind("{\"ok\":true", 0) != 0) state.SkipWithError(reply.substr(0, 200).c_str());
  }
}
// Real time is needed because the work happens in the worker, whose processor time is not counted
// in this process.
BENCHMARK(BM_Invite_Worker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kPairings);

void BM_Invite_BareGroupAndCheckpoint(benchmark::State& state) {
  const auto dir = fresh_dir("invite-bare");
  const RemovedAtEnd cleanup{dir};
  auto alice = must(create_vault("alice", dir.string(), kPassphrase));
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Contact contact("peer" + std::to_string(i++));
    // Grows the vault by one conversation per iteration, as the worker's run does, so both write
    // checkpoints of a vault that grows alike.
    must(conversations::select_conversation(*alice, contact.handle, true));
    const Bytes kp = contact.key_package();
    state.ResumeTiming();
    auto package = pairing::validated_package(alice->snapshot().handle, kp, contact.handle);
    Transaction tx = must(Transaction::begin(*alice));
    auto group = mls::Group::create(tx.provider(), tx.signer(), as_bytes(alice->snapshot().handle),
                                    now_seconds());
    auto welcome = group->add_member(tx.provider(), tx.signer(), *package);
    (void)group->merge_pending_commit(tx.provider());
    // The group's id is read before the group is moved into the transaction below; swapping the
    // two would read a moved-from object.
    tx.current().group_id = group->group_id();
    tx.current().public_key = to_bytes(package->signature_key());
    tx.current().verified = true;
    tx.current().welcome = *welcome;
    tx.group() = std::move(*group);
    // The commit is inside the timed part: it is the one checkpoint this baseline pays for.
    must(tx.commit());
  }
}
BENCHMARK(BM_Invite_BareGroupAndCheckpoint)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kPairings);

void BM_Join_Worker(benchmark::State& state) {
  const auto dir = fresh_dir("join");
  const RemovedAtEnd cleanup{dir};
  { auto c = must(create_vault("alice", dir.string(), kPassphrase)); }
  WorkerProcess worker(dir);
  worker.send(kOpenRequest);
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Contact inviter("inviter" + std::to_string(i++));
    worker.send(R"({"op":"select_conversation","peer":")" + inviter.handle + R"(","create":true})");
    // The key package must be asked for after the conversation is selected, and the Welcome built
    // from that very package. All of this is preparation and stays untimed.
    const Bytes welcome = inviter.welcome_for(
        parse_bytes(field_bytes(worker.send(R"({"op":"key_package"})"), "frame")));
    const std::string request = R"({"op":"join","frame":)" + bytes_json(welcome) + R"(,"peer":")" +
                                inviter.handle + R"(","expected":")" +
                                fingerprint(inviter.signer.public_key()) + "\"}";
    state.ResumeTiming();
    const std::string reply = worker.send(request);
    if (reply.rfind("{\"ok\":true", 0) != 0) state.SkipWithError(reply.substr(0, 200).c_str());
  }
}
BENCHMARK(BM_Join_Worker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kPairings);

void BM_Join_BareGroupAndCheckpoint(benchmark::State& state) {
  const auto dir = fresh_dir("join-bare");
  const RemovedAtEnd cleanup{dir};
  auto alice = must(create_vault("alice", dir.string(), kPassphrase));
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Contact inviter("inviter" + std::to_string(i++));
    must(conversations::select_conversation(*alice, inviter.handle, true));
    // Takes the key package straight from the newly selected conversation, where the worker's
    // benchmark has to request it.
    const Bytes welcome = inviter.welcome_for(alice->current().key_package);
    state.ResumeTiming();
    auto decoded = mls::decode_message(welcome);
    Transaction tx = must(Transaction::begin(*alice));
    auto joined = mls::Group::join(tx.provider(), std::get<mls::Welcome>(decoded->message),
                                   now_seconds());
    if (!joined) state.SkipWithError("join failed");
    tx.current().group_id = joined->group_id();
    tx.current().public_key = to_bytes(inviter.signer.public_key());
    tx.current().verified = true;
    tx.group() = std::move(*joined);
    must(tx.commit());
  }
}
BENCHMARK(BM_Join_BareGroupAndCheckpoint)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kPairings);

// 32 conversations of 500 entries, every tenth text containing the query.
void BM_Search_32x500_Worker(benchmark::State& state) {
  PairedVaults vaults;
  {
    Transaction tx = must(Transaction::begin(*vaults.alice));
    // Fills the current conversation, which gets none of the planted texts below.
    for (int i = 0; i < 500; ++i) {
      tx.current().history.push_back(
          {std::string(64, 'c'), true, SecretString("a message of ordinary length"), true, false});
    }
    must(tx.commit());
  }
  grow_to(*vaults.alice, 3'000'000);
  {
    Transaction tx = must(Transaction::begin(*vaults.alice));
    // Only the parked conversations are walked. Entries 0, 10, 20 and so on are overwritten, so a
    // history of 500 gets 50 matches. The text has a capital N and the query does not, so a hit
    // depends on the search ignoring case.
    for (auto& c : tx.whole_snapshot().conversations) {
      for (std::size_t j = 0; j < c.history.size(); j += 10) {
        c.history[j].text = "find the Needle here";
      }
    }
    must(tx.commit());
  }
  // Lets go of the in-process client before the worker opens the same vault; the changes were
  // committed above.
  vaults.alice.reset();
  WorkerProcess worker(vaults.alice_dir);
  worker.send(kOpenRequest);
  const std::string query = state.range(0) == 0 ? R"({"op":"search","query":"needle"})"
                                                : R"({"op":"search","query":"absent text"})";
  for (auto _ : state) benchmark::DoNotOptimize(worker.send(query));
  state.SetLabel(state.range(0) == 0 ? "100 hits" : "no hit, every text scanned");
}
// Searching adds no conversation, so the iteration count can be left to the library here.
BENCHMARK(BM_Search_32x500_Worker)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
