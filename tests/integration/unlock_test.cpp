// Creating, opening, locking and reading an identity's vault through the worker binary, and what
// the vault file holds afterwards.

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "integration/sealed_file.hpp"
#include "integration/worker_harness.hpp"

namespace tovir::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kPassphrase = "correct horse battery staple";
const std::string kLocked = "Operation(\"vault locked\")";

std::string fingerprint_of(const std::vector<std::uint8_t>& key) {
  std::string msg = std::string("tovir identity v1") + '\0';
  msg.append(key.begin(), key.end());
  return sha256_hex(msg);
}

json create_cmd(const std::string& handle, const std::string& passphrase = kPassphrase) {
  return {{"op", "create"}, {"handle", handle}, {"passphrase", passphrase}};
}
json open_cmd(const std::string& passphrase = kPassphrase) {
  return {{"op", "open"}, {"passphrase", passphrase}};
}
const json kStatus = {{"op", "status"}};
const json kLock = {{"op", "lock"}};

TEST(Unlock, CreateAnswersTheStatusOfTheNewIdentity) {
  TempDir dir;
  Worker w(dir.path() / "vault");
  const std::string reply =
      w.request_line(json({{"auth", w.token()}, {"command", create_cmd("Alice_01")}}).dump());
  const json status = json::parse(reply)["value"];
  // Members in byte order, exactly these fifteen.
  const std::string empty_fp = fingerprint_of({});
  EXPECT_EQ(reply, "{\"ok\":true,\"value\":{\"conversations\":[],\"fingerprint\":\"" +
                       status["fingerprint"].get<std::string>() +
                       "\",\"handle\":\"Alice_01\",\"hasRecoveryKey\":false,\"history\":[],"
                       "\"ownEpoch\":0,\"paired\":false,\"peer\":\"\",\"peerChanged\":false,"
                       "\"peerEpoch\":0,\"peerFingerprint\":\"" +
                       empty_fp +
                       "\",\"pending\":0,\"pendingReadd\":false,\"requestPending\":false,"
                       "\"verified\":false}}");
  // The fingerprint is that of the public key recorded in the vault.
  const auto vault = SealedVault::open(dir.path() / "vault" / "vault.tovir", kPassphrase);
  ASSERT_TRUE(vault);
  const json snapshot = json::parse(vault->json);
  const auto own_public = snapshot["own_public"].get<std::vector<std::uint8_t>>();
  EXPECT_EQ(own_public.size(), 32u);
  EXPECT_EQ(status["fingerprint"], fingerprint_of(own_public));
  EXPECT_EQ(w.call(kStatus), status);  // status reads only: the same again
}

TEST(Unlock, VaultFileHoldsTheSnapshotInItsFixedForm) {
  TempDir dir;
  Worker w(dir.path());
  w.call(create_cmd("ALICE"));
  const json kp = w.call({{"op", "key_package"}});
  const auto vault = SealedVault::open(dir.path() / "vault.tovir", kPassphrase);
  ASSERT_TRUE(vault);
  const json s = json::parse(vault->json);
  // Keys in the writing order, compact, no trailing newline.
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());  // nlohmann sorts keys
  const std::vector<std::string> expected_order = {
      "schema", "protocol", "handle", "peer_handle", "own_public", "peer_public", "peer_verified",
      "group_id", "key_package", "welcome", "storage", "history", "outbox", "seen",
      "deleted_sent", "recovery_seed", "own_epoch", "peer_epoch", "peer_changed",
      "pending_readd", "request_pending", "conversations"};
  std::size_t pos = 0;
  for (const auto& k : expected_order) {
    const std::size_t at = vault->json.find("\"" + k + "\":", pos);
    ASSERT_NE(at, std::string::npos) << k;
    pos = at;
  }
  EXPECT_EQ(keys.size(), expected_order.size());
  // Compact: the only blanks are the four inside the protocol label.
  EXPECT_EQ(vault->json.find('\n'), std::string::npos);
  const std::string label = s["protocol"].get<std::string>();
  EXPECT_EQ(std::count(vault->json.begin(), vault->json.end(), ' '),
            std::count(label.begin(), label.end(), ' '));
  EXPECT_EQ(s["schema"], 3);
  EXPECT_TRUE(s["protocol"].get<std::string>().ends_with(" / MLS 1.0"));
  EXPECT_EQ(s["handle"], "ALICE");
  EXPECT_EQ(s["key_package"], kp["frame"]);
  EXPECT_FALSE(s["storage"].empty());
  EXPECT_EQ(s["peer_handle"], "");
  EXPECT_EQ(s["group_id"], json::array());
  // The file is owner-only. (Under wine the Unix mode is wine's rendering of the Windows access
  // list, which gives the owner's rights to the group as well: only the others' are checked
  // there; the Windows unit tests read the access list itself.)
  const auto perms = fs::status(dir.path() / "vault.tovir").permissions();
  const auto outside = worker_runs_under_wine() ? fs::perms::others_all
                                                : fs::perms::group_all | fs::perms::others_all;
  EXPECT_EQ(perms & outside, fs::perms::none);
}

TEST(Unlock, LockThenOpenAndErrors) {
  TempDir dir;
  Worker w(dir.path());
  const json created = w.call(create_cmd("alice"));
  EXPECT_EQ(w.call_error(create_cmd("bob")), "VaultInUse");
  EXPECT_EQ(w.call_error(open_cmd()), "VaultInUse");
  EXPECT_EQ(w.call(kLock), json({{"locked", true}}));
  EXPECT_EQ(w.call_error(kStatus), kLocked);
  EXPECT_EQ(w.call_error({{"op", "key_package"}}), kLocked);
  EXPECT_EQ(w.call(kLock), json({{"locked", true}}));  // already locked: not an error

  EXPECT_EQ(w.call_error(open_cmd("wrong passphrase!!")), "VaultAuthenticationFailed");
  EXPECT_EQ(w.call_error(open_cmd("short")), "InvalidPassphrase");
  EXPECT_EQ(w.call_error(create_cmd("alice")), "VaultExists");
  EXPECT_EQ(w.call_error(create_cmd("alice", "short")), "VaultExists");  // vault test first
  EXPECT_EQ(w.call(open_cmd()), created);
}

TEST(Unlock, SecondWorkerOnTheSameDirectoryIsRefused) {
  TempDir dir;
  Worker first(dir.path());
  first.call(create_cmd("alice"));
  Worker second(dir.path());
  EXPECT_EQ(second.call_error(open_cmd()), "VaultInUse");
  EXPECT_EQ(second.call_error(create_cmd("bob")), "VaultInUse");
  // The handle check comes before the lock.
  EXPECT_EQ(second.call_error(create_cmd("b")), "InvalidHandle");
  // A failed open elsewhere leaves the directory free again: after the first worker locks, a
  // wrong passphrase in the second does not keep the lock.
  first.call(kLock);
  EXPECT_EQ(second.call_error(open_cmd("wrong passphrase!!")), "VaultAuthenticationFailed");
  first.call(open_cmd());
  EXPECT_EQ(second.call_error(open_cmd()), "VaultInUse");
}

TEST(Unlock, CreateChecksInOrder) {
  TempDir dir;
  Worker w(dir.path() / "a");
  struct Case {
    std::string handle;
    std::string passphrase;
    std::string error;
  };
  const Case cases[] = {
      {"ab", kPassphrase, "InvalidHandle"},
      {"al-ice", "short", "InvalidHandle"},
      {"alice#0123", kPassphrase, "InvalidHandle"},
      {"alice", std::string(15, 'p'), "InvalidPassphrase"},
      {"alice", std::string(257, 'p'), "InvalidPassphrase"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.call_error(create_cmd(c.handle, c.passphrase)), c.error);
  EXPECT_FALSE(fs::exists(dir.path() / "a" / "vault.tovir"));
  // 16 and 256 bytes are accepted (256 bytes counting UTF-8: 128 two-byte characters).
  std::string utf8_256;
  for (int i = 0; i < 128; ++i) utf8_256 += "\xc3\xa9";
  for (const auto& passphrase : {std::string(16, 'p'), utf8_256}) {
    TempDir other;
    Worker v(other.path());
    EXPECT_EQ(v.call(create_cmd("alice", passphrase))["handle"], "alice");
    v.call(kLock);
    EXPECT_EQ(v.call(open_cmd(passphrase))["handle"], "alice");
  }
}

TEST(Unlock, OpenWithoutAVaultDoesNotKeepTheDirectoryLocked) {
  TempDir dir;
  Worker w(dir.path() / "new" / "nested");
  EXPECT_EQ(w.call_error(open_cmd()), "Operation(\"vault open\")");
  EXPECT_TRUE(fs::is_directory(dir.path() / "new" / "nested"));
  EXPECT_TRUE(fs::exists(dir.path() / "new" / "nested" / "vault.lock"));
  EXPECT_EQ(w.call_error(open_cmd()), "Operation(\"vault open\")");
}

TEST(Unlock, DamagedVaultFiles) {
  TempDir dir;
  Worker w(dir.path());
  w.call(create_cmd("alice"));
  w.call(kLock);
  const fs::path file = dir.path() / "vault.tovir";
  const auto good = read_file(file);
  struct Case {
    const char* what;
    std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> damage;
    std::string error;
  };
  const Case cases[] = {
      {"magic", [](auto f) { f[0] ^= 1; return f; }, "InvalidVault"},
      {"67 bytes", [](auto f) { f.resize(67); return f; }, "InvalidVault"},
      {"oversized", [](auto f) { f.resize(4194373); return f; }, "InvalidVault"},
      {"salt", [](auto f) { f[12] ^= 1; return f; }, "VaultAuthenticationFailed"},
      {"nonce", [](auto f) { f[40] ^= 0x80; return f; }, "VaultAuthenticationFailed"},
      {"ciphertext", [](auto f) { f[100] ^= 1; return f; }, "VaultAuthenticationFailed"},
      {"tag", [](auto f) { f.back() ^= 1; return f; }, "VaultAuthenticationFailed"},
  };
  for (const auto& c : cases) {
    write_file(file, c.damage(good));
    EXPECT_EQ(w.call_error(open_cmd()), c.error) << c.what;
  }
  // A short passphrase on a file with a wrong magic: the file is judged first.
  auto bad_magic = good;
  bad_magic[3] ^= 1;
  write_file(file, bad_magic);
  EXPECT_EQ(w.call_error(open_cmd("short")), "InvalidVault");
  write_file(file, good);
  EXPECT_EQ(w.call(open_cmd())["handle"], "alice");
}

TEST(Unlock, SnapshotContentsAreValidatedOnOpen) {
  TempDir dir;
  Worker w(dir.path());
  w.call(create_cmd("alice"));
  w.call(kLock);
  const fs::path file = dir.path() / "vault.tovir";
  auto vault = SealedVault::open(file, kPassphrase);
  ASSERT_TRUE(vault);
  const std::string original = vault->json;
  const json s = json::parse(original);
  struct Case {
    const char* what;
    std::function<std::string()> make;
    std::string error;
  };
  const Case cases[] = {
      {"not json", [] { return std::string("{"); }, "InvalidVault"},
      {"empty plaintext", [] { return std::string(); }, "InvalidVault"},
      {"protocol label", [&] { json t = s; t["protocol"] = "other 1.0 / MLS 1.0"; return t.dump(); }, "InvalidVault"},
      {"schema 4", [&] { json t = s; t["schema"] = 4; return t.dump(); }, "InvalidVault"},
      {"signature key missing", [&] { json t = s; t["own_public"][0] = t["own_public"][0].get<int>() ^ 1; return t.dump(); }, "InvalidVault"},
      {"duplicate storage key", [&] { json t = s; t["storage"].push_back(t["storage"][0]); return t.dump(); }, "InvalidVault"},
      {"unpaired without key package", [&] { json t = s; t["key_package"] = json::array(); return t.dump(); }, "InvalidVault"},
      {"trailing text", [&] { return original + "x"; }, "InvalidVault"},
  };
  for (const auto& c : cases) {
    vault->json = c.make();
    vault->write(file);
    EXPECT_EQ(w.call_error(open_cmd()), c.error) << c.what;
  }
  // Unknown keys are skipped and white space after the document is fine.
  json extra = s;
  extra["future_field"] = {{"x", 1}};
  vault->json = extra.dump() + " \n";
  vault->write(file);
  EXPECT_EQ(w.call(open_cmd())["handle"], "alice");
}

TEST(Unlock, SchemaTwoVaultOpensAndIsRewrittenAsSchemaThreeByTheFirstChange) {
  TempDir dir;
  Worker w(dir.path());
  w.call(create_cmd("alice"));
  w.call(kLock);
  const fs::path file = dir.path() / "vault.tovir";
  auto vault = SealedVault::open(file, kPassphrase);
  ASSERT_TRUE(vault);
  json s = json::parse(vault->json);
  s["schema"] = 2;
  for (const char* k : {"deleted_sent", "recovery_seed", "own_epoch", "peer_epoch", "peer_changed",
                        "pending_readd", "request_pending", "conversations"}) {
    s.erase(k);
  }
  vault->json = s.dump();
  vault->write(file);
  const auto schema2_bytes = read_file(file);

  const json status = w.call(open_cmd());
  EXPECT_EQ(status["ownEpoch"], 0);
  EXPECT_EQ(status["hasRecoveryKey"], false);
  EXPECT_EQ(status["conversations"], json::array());
  w.call(kLock);
  EXPECT_EQ(read_file(file), schema2_bytes);  // opening alone never writes

  w.call(open_cmd());
  w.call({{"op", "select_conversation"}, {"peer", "bob"}, {"create", true}});
  const auto rewritten = SealedVault::open(file, kPassphrase);
  ASSERT_TRUE(rewritten);
  const json t = json::parse(rewritten->json);
  EXPECT_EQ(t["schema"], 3);
  EXPECT_EQ(t["recovery_seed"], "");
  EXPECT_EQ(t["conversations"], json::array());
  EXPECT_EQ(t["deleted_sent"], json::array());
  EXPECT_EQ(t["own_epoch"], 0);
}

TEST(Unlock, FailedCheckpointPoisonsUntilLockAndOpen) {
  TempDir dir;
  Worker w(dir.path());
  w.call(create_cmd("alice"));
  const fs::path file = dir.path() / "vault.tovir";
  const auto last_good = read_file(file);

  // A directory standing where the vault file must be renamed to makes every replacement fail,
  // also for root.
  fs::rename(file, dir.path() / "saved.tovir");
  fs::create_directory(file);
  write_file(file / "occupied", {1});
  EXPECT_EQ(w.call_error({{"op", "select_conversation"}, {"peer", "bob"}, {"create", true}}),
            "Operation(\"vault atomic replacement\")");
  for (const json& cmd : {kStatus, json({{"op", "key_package"}}), json({{"op", "pending"}}),
                          json({{"op", "select_conversation"}, {"peer", "carol"}, {"create", true}}),
                          json({{"op", "search"}, {"query", "x"}})}) {
    EXPECT_EQ(w.call_error(cmd), "Poisoned") << cmd.dump();
  }
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
  fs::remove_all(file);
  fs::rename(dir.path() / "saved.tovir", file);
  EXPECT_EQ(read_file(file), last_good);
  w.call(kLock);
  const json reopened = w.call(open_cmd());
  EXPECT_EQ(reopened["peer"], "");  // the selection never reached the disk
  EXPECT_EQ(reopened["conversations"], json::array());
}

TEST(Unlock, KeyPackageInspectedByAnotherIdentity) {
  TempDir a_dir, b_dir;
  Worker alice(a_dir.path());
  Worker bob(b_dir.path());
  const json alice_status = alice.call(create_cmd("alice"));
  bob.call(create_cmd("bob"));
  const json kp = alice.call({{"op", "key_package"}})["frame"];
  ASSERT_TRUE(kp.is_array());
  EXPECT_EQ(alice.call({{"op", "key_package"}})["frame"], kp);  // the same bytes every time

  auto inspect = [&](const json& frame, const std::string& peer) {
    return bob.request({{"op", "inspect"}, {"frame", frame}, {"peer", peer}});
  };
  EXPECT_EQ(inspect(kp, "alice")["value"], json({{"fingerprint", alice_status["fingerprint"]}}));
  EXPECT_EQ(inspect(kp, "Alice")["error"], "IdentityMismatch");
  EXPECT_EQ(inspect(kp, "carol")["error"], "IdentityMismatch");
  EXPECT_EQ(inspect(kp, "bob")["error"], "InvalidHandle");  // own handle
  EXPECT_EQ(inspect(kp, "a!")["error"], "InvalidHandle");
  json extra = kp;
  extra.push_back(0);
  EXPECT_EQ(inspect(extra, "alice")["error"], "RejectedEnvelope");
  json truncated = kp;
  truncated.erase(truncated.end() - 1);
  EXPECT_EQ(inspect(truncated, "alice")["error"], "RejectedEnvelope");
  json tampered = kp;
  tampered[tampered.size() - 10] = tampered[tampered.size() - 10].get<int>() ^ 1;  // signature
  EXPECT_EQ(inspect(tampered, "alice")["error"], "RejectedEnvelope");
  EXPECT_EQ(inspect(json::array(), "alice")["error"], "RejectedEnvelope");
  EXPECT_EQ(inspect(json(std::vector<int>(16385, 0)), "alice")["error"], "InvalidHandle");
  EXPECT_EQ(inspect(json(std::vector<int>(16384, 0)), "alice")["error"], "RejectedEnvelope");
  // Inspecting changes nothing and writes nothing.
  EXPECT_EQ(bob.call(kStatus)["peer"], "");
}

}  // namespace
}  // namespace tovir::testing
