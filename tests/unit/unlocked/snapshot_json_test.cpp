/*
 * Pins the JSON form of a vault snapshot from both sides. The writer tests compare the output with
 * a literal document and expect an error for strings that are not UTF-8; the round trip feeds
 * written text back to the reader, and a schema 2 file from the test data checks the defaults of
 * older documents. The SnapshotReader fixture writes the sample snapshot afresh for each test as
 * `base`, and its helpers derive changed documents from it, by editing a parsed tree or by
 * splicing text. The table tests ask just whether read_snapshot accepts a document; judging the
 * content is left to validate_snapshot.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "unlocked/snapshot_json.hpp"
#include "unlocked/snapshot_validation.hpp"
#include "support/data_dir.hpp"
#include "unit/unlocked/snapshot_samples.hpp"

namespace tovir {
namespace {

using Json = nlohmann::ordered_json;
using testing::bytes_of;
using testing::sample_snapshot;

// Throws instead of using an ASSERT, because gtest's fatal assertions need a function returning
// void. gtest reports the exception as a failure of the running test, also when it comes from the
// initializer of `base` in the fixture.
std::string written(const Snapshot& s) {
  auto json = write_snapshot(s);
  if (!json) throw std::runtime_error(json.error().to_text());
  return std::string(*json);
}

// Binary mode keeps the bytes as stored, without line-end translation. A file that cannot be
// opened gives an empty string and no error, so the caller has to check for that.
std::string read_data_file(const std::string& name) {
  std::ifstream in(tovir::testing::test_data_dir() + "/vault/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so `to` may contain `from`, as when `"id":"h1"`
  // is replaced by itself plus another member; resuming at `at` would loop forever. `from` must
  // not be empty, since an empty string is found at every position. Without a match the text comes
  // back unchanged.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Writer

TEST(SnapshotWriter, WritesCompactJsonWithKeysInTheFixedOrder) {
  Snapshot s;
  s.schema = 3;
  s.protocol = std::string(mls::kProtocolLabel);
  s.handle = "alice";
  s.current.peer = "bob";
  s.own_public = bytes_of({1, 2});
  s.current.public_key = bytes_of({255});
  s.current.verified = true;
  s.current.group_id = bytes_of({0, 16});
  s.current.key_package = bytes_of({7});
  s.storage.push_back({bytes_of({1}), SecretBytes{2, 3}});
  s.current.history.push_back(testing::history_entry("h1", true, "a\"b\n\x01"));
  s.current.outbox.push_back({"o1", bytes_of({9}), false});
  // One entry without a receipt and one with bytes, so that both forms are pinned: null for the
  // first, [4] for the second.
  s.current.seen.push_back({"s1", std::nullopt});
  s.current.seen.push_back({"s2", bytes_of({4})});
  s.current.deleted_sent = {"d1"};
  s.own_epoch = 7;
  // 2^64 - 1, the largest epoch. Passing through a double would round it to 18446744073709551616,
  // so the comparison also shows that the number is written as an exact integer.
  s.current.epoch = 18'446'744'073'709'551'615ull;
  s.current.request = true;
  Conversation c;
  c.peer = "carol";
  c.public_key = bytes_of({3});
  c.verified = true;
  c.group_id = bytes_of({5});
  c.key_package = bytes_of({6});
  c.epoch = 2;
  c.changed = true;
  s.conversations.push_back(c);

  // The fields of `s.current` are not nested: they stand at the top level between those of the
  // snapshot itself, partly under other names, such as `peer_epoch` for `epoch` and
  // `request_pending` for `request`. A parked conversation is an object with its own, shorter
  // keys. Comparing whole strings fixes order, spacing and escapes at once, so a new or moved key
  // has to be entered here too.
  const std::string expected =
      R"({"schema":3,"protocol":")" + std::string(mls::kProtocolLabel) +
      R"(","handle":"alice","peer_handle":"bob","own_public":[1,2],"peer_public":[255],)"
      R"("peer_verified":true,"group_id":[0,16],"key_package":[7],"welcome":[],)"
      R"("storage":[[[1],[2,3]]],)"
      R"("history":[{"id":"h1","own":true,"text":"a\"b\n\u0001","delivered":false,"archived":false}],)"
      R"("outbox":[{"id":"o1","frame":[9],"receipt":false}],)"
      R"("seen":[{"id":"s1","receipt":null},{"id":"s2","receipt":[4]}],)"
      R"("deleted_sent":["d1"],"recovery_seed":"","own_epoch":7,)"
      R"("peer_epoch":18446744073709551615,"peer_changed":false,"pending_readd":false,)"
      R"("request_pending":true,"conversations":[{"peer":"carol","public":[3],"verified":true,)"
      R"("group_id":[5],"key_package":[6],"welcome":[],"history":[],"outbox":[],"seen":[],)"
      R"("deleted_sent":[],"epoch":2,"changed":true,"readd":false,"request":false}]})";
  EXPECT_EQ(written(s), expected);
}

TEST(SnapshotWriter, RefusesStringsThatAreNotUtf8) {
  // Starts from a fresh valid sample on each call, so the one string that `mutate` spoils is the
  // reason for the refusal. The ASSERT leaves just this lambda; the calls after it still run.
  const auto refuse = [](auto mutate) {
    Snapshot s = sample_snapshot();
    mutate(s);
    auto json = write_snapshot(s);
    ASSERT_FALSE(json.has_value());
    EXPECT_EQ(json.error(), CoreError::operation("vault serialization"));
  };
  // The five strings are malformed in different ways: a lead byte without its continuation, an
  // encoded surrogate (U+D800), a byte that UTF-8 does not use, an overlong form of "/", and a
  // continuation byte alone. They sit in texts, ids and a peer name, in current and parked
  // conversations, so a check on one field alone would not pass.
  refuse([](Snapshot& s) { s.current.history[0].text = SecretString("bad \xc3"); });
  refuse([](Snapshot& s) { s.conversations[0].history[0].text = SecretString("\xed\xa0\x80"); });
  refuse([](Snapshot& s) { s.current.deleted_sent.push_back("\xff"); });
  refuse([](Snapshot& s) { s.conversations[1].peer = "\xc0\xaf"; });
  refuse([](Snapshot& s) { s.current.seen[0].id = "\x80"; });
}

TEST(SnapshotJson, WriteReadWriteRoundTripsExactly) {
  const Snapshot original = sample_snapshot();
  const std::string first = written(original);
  auto read = read_snapshot(first);
  ASSERT_TRUE(read.has_value());
  // Compares the structures first, then the text. The sample has an absent receipt beside an empty
  // one, a storage value with all 256 bytes and an epoch of 2^64 - 1, so mixing up null with [] or
  // losing precision shows up here.
  EXPECT_EQ(*read, original);
  EXPECT_EQ(written(*read), first);
  // The document is plain JSON that an independent parser accepts.
  EXPECT_TRUE(Json::accept(first));
}

TEST(SnapshotJson, ReadsSchema2WithDefaultsAndWritesEveryKeyBack) {
  // The data file carries a placeholder for the protocol label, so it need not be edited when the
  // label changes, and the validation further down still sees the current one.
  const std::string text =
      replace_all(read_data_file("snapshot-schema2.json"), "@PROTOCOL@", mls::kProtocolLabel);
  ASSERT_FALSE(text.empty());
  auto read = read_snapshot(text);
  ASSERT_TRUE(read.has_value());
  Snapshot s = std::move(*read);
  // Reading does not upgrade the number: the snapshot keeps the 2 it was read with, and the test
  // sets the current schema itself before writing.
  EXPECT_EQ(s.schema, 2u);
  EXPECT_EQ(s.current.peer, "bob#4242");
  EXPECT_TRUE(s.current.deleted_sent.empty());
  EXPECT_TRUE(s.recovery_seed.empty());
  EXPECT_EQ(s.own_epoch, 0u);
  EXPECT_EQ(s.current.epoch, 0u);
  EXPECT_FALSE(s.current.changed || s.current.readd || s.current.request);
  EXPECT_TRUE(s.conversations.empty());
  ASSERT_EQ(s.current.history.size(), 2u);
  EXPECT_EQ(s.current.history[0].text, SecretString("hello \xc3\xa9\xf0\x9f\x94\x90"));
  EXPECT_FALSE(s.current.history[0].archived);
  ASSERT_EQ(s.current.seen.size(), 3u);
  EXPECT_FALSE(s.current.seen[0].receipt.has_value());
  EXPECT_FALSE(s.current.seen[1].receipt.has_value());
  EXPECT_EQ(s.current.seen[2].receipt, bytes_of({7, 7}));
  ASSERT_EQ(s.storage.size(), 2u);
  EXPECT_EQ(s.storage[0].value, (SecretBytes{200, 201}));
  EXPECT_TRUE(validate_snapshot(s).has_value());

  // The checkpoint writes schema 3 with every key, in order, and without the unknown ones.
  s.schema = kSnapshotSchema;
  // Json is nlohmann's ordered_json, which keeps members in document order. The plain json type
  // sorts its keys, and the order check below would then say nothing about the writer.
  const Json doc = Json::parse(written(s));
  std::vector<std::string> keys;
  for (const auto& item : doc.items())
    keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "schema",          "protocol",      "handle",     "peer_handle",  "own_public",
                "peer_public",     "peer_verified", "group_id",   "key_package",  "welcome",
                "storage",         "history",       "outbox",     "seen",         "deleted_sent",
                "recovery_seed",   "own_epoch",     "peer_epoch", "peer_changed", "pending_readd",
                "request_pending", "conversations"}));
  EXPECT_EQ(doc["schema"], 3);
  EXPECT_EQ(doc["history"][1].size(), 5u);  // "reaction" dropped, "archived" added
  EXPECT_FALSE(doc["history"][1].contains("reaction"));
  EXPECT_EQ(doc["seen"][0]["receipt"], nullptr);
}

// ---------------------------------------------------------------------------------------------
// Reader strictness

class SnapshotReader : public ::testing::Test {
 protected:
  const std::string base = written(sample_snapshot());

  // Acceptance by the reader alone. A document can pass here and still be refused by
  // validate_snapshot, as schema 1 is.
  static bool accepted(const std::string& text) { return read_snapshot(text).has_value(); }
  // Adds a member at the start of the top-level object.
  std::string with_top_member(std::string_view member) const {
    // Works on the text because a parsed tree cannot hold the same key twice. Dropping the opening
    // brace of `base` and putting a new one before the member gives {"x":1,"schema":3,...}; this
    // needs `base` to be a non-empty object.
    return "{" + std::string(member) + "," + base.substr(1);
  }
  std::string with(const std::string& pointer, const Json& value) const {
    Json doc = Json::parse(base);
    // The pointer names a place in the document, such as "/outbox/0/frame". A missing last member
    // would be created rather than reported, so a misspelt pointer tests an unknown key instead of
    // the intended one.
    doc[Json::json_pointer(pointer)] = value;
    return doc.dump();
  }
  std::string without(const std::string& pointer) const {
    Json doc = Json::parse(base);
    const Json::json_pointer p(pointer);
    // Erases by key, so the pointer must end in a member name and not in an array index. Erasing a
    // key that is not there does nothing: a misspelt entry makes a required-key check fail, but
    // lets an optional-key check pass unnoticed.
    doc[p.parent_pointer()].erase(p.back());
    return doc.dump();
  }
};

TEST_F(SnapshotReader, RequiredAndOptionalKeysAtEveryLevel) {
  // The same name can differ by level: `deleted_sent` is required within a parked conversation but
  // optional at the top, where schema 2 documents may lack it. One key is removed at a time, so a
  // refusal is due to that key.
  const std::vector<std::string> required = {
      "/schema", "/protocol", "/handle", "/peer_handle", "/own_public", "/peer_public",
      "/peer_verified", "/group_id", "/key_package", "/welcome", "/storage", "/history", "/outbox",
      "/seen",
      // every key of a Conversation is required
      "/conversations/0/peer", "/conversations/0/public", "/conversations/0/verified",
      "/conversations/0/group_id", "/conversations/0/key_package", "/conversations/0/welcome",
      "/conversations/0/history", "/conversations/0/outbox", "/conversations/0/seen",
      "/conversations/0/deleted_sent", "/conversations/0/epoch", "/conversations/0/changed",
      "/conversations/0/readd", "/conversations/0/request", "/history/0/id", "/history/0/own",
      "/history/0/text", "/history/0/delivered", "/conversations/0/history/0/id", "/outbox/0/id",
      "/outbox/0/frame", "/outbox/0/receipt", "/seen/1/id"};
  for (const std::string& key : required)
    EXPECT_FALSE(accepted(without(key))) << key;

  const std::vector<std::string> optional = {
      "/deleted_sent",       "/recovery_seed", "/own_epoch",       "/peer_epoch",
      "/peer_changed",       "/pending_readd", "/request_pending", "/conversations",
      "/history/1/archived", "/seen/1/receipt"};
  for (const std::string& key : optional)
    EXPECT_TRUE(accepted(without(key))) << key;

  // Entry 1 is used because the sample sets its `archived` to true and gives seen entry 1 a
  // receipt. Reading false and no receipt after the removal therefore proves that the defaults are
  // applied.
  auto read = read_snapshot(without("/history/1/archived"));
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->current.history[1].archived);
  read = read_snapshot(without("/seen/1/receipt"));
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->current.seen[1].receipt.has_value());
}

TEST_F(SnapshotReader, KindsAndRanges) {
  struct Case {
    std::string pointer;
    Json value;
    bool valid;
  };
  const Json big = 18'446'744'073'709'551'615ull;
  // Each row replaces one value in the valid sample. Integers are judged by how they are written,
  // so 1.0 is refused for an epoch although it equals 1. Bytes run from 0 to 255, the schema up to
  // 4294967295, and a storage item is an array of exactly two byte arrays. Json::array is spelled
  // out because nlohmann may read a bare braced list as an object.
  const std::vector<Case> cases = {
      {"/schema", "3", false},
      {"/schema", -1, false},
      {"/schema", 3.5, false},
      {"/schema", 4'294'967'296ull, false},  // beyond 32 bits
      {"/schema", 4'294'967'295ull, true},   // read; validation refuses it later
      {"/schema", 1, true},
      {"/protocol", 1, false},
      {"/handle", nullptr, false},
      {"/own_public", "01020304", false},  // byte strings are never text
      {"/own_public", Json::array({256}), false},
      {"/own_public", Json::array({-1}), false},
      {"/own_public", Json::array({1.5}), false},
      {"/own_public", Json::array({"1"}), false},
      {"/own_public", Json::array({true}), false},
      {"/own_public", Json::object(), false},
      {"/own_public", nullptr, false},
      {"/own_public", Json::array({0, 255}), true},
      {"/peer_verified", 1, false},
      {"/peer_verified", "true", false},
      {"/storage", Json::object(), false},
      {"/storage", Json::array({Json::array({Json::array({1})})}), false},  // one element
      {"/storage",
       Json::array({Json::array({Json::array({1}), Json::array({2}), Json::array({3})})}), false},
      {"/storage", Json::array({Json::array({1, 2})}), false},  // not byte arrays
      {"/storage", Json::array({Json::array({"a", Json::array({1})})}), false},
      {"/storage", Json::array({Json::array({Json::array({1}), Json::array({256})})}), false},
      {"/storage", Json::array({Json::object()}), false},
      {"/storage", Json::array({Json::array()}), false},
      {"/storage", Json::array(), true},
      {"/history", Json::object(), false},
      {"/history/0", Json::array(), false},
      {"/history/0/text", 5, false},
      {"/history/0/own", "yes", false},
      {"/history/0/archived", nullptr, false},
      {"/outbox/0/frame", "CQg=", false},
      {"/outbox/0/receipt", 0, false},
      {"/seen/0/receipt", "x", false},
      {"/seen/0/receipt", false, false},
      {"/seen/0/receipt", Json::array(), true},  // an empty receipt frame, not null
      {"/deleted_sent", "d1", false},
      {"/deleted_sent", Json::array({1}), false},
      {"/recovery_seed", nullptr, false},
      {"/recovery_seed", 0, false},
      {"/own_epoch", -1, false},
      {"/own_epoch", 1.0, false},
      {"/own_epoch", "7", false},
      {"/own_epoch", big, true},
      {"/conversations", Json::object(), false},
      {"/conversations", Json::array({1}), false},
      {"/conversations", Json::array({Json::array()}), false},
      {"/conversations/0/epoch", -2, false},
      {"/conversations/0/public", "x", false},
      {"/conversations/0/readd", nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accepted(with(c.pointer, c.value)), c.valid) << c.pointer << " = " << c.value.dump();
  }
}

TEST_F(SnapshotReader, TextLevelStrictness) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // This text occurs once in `base`, in the first history entry, so replacing it adds members to
  // that entry alone.
  const std::string h1 = R"("id":"h1")";
  // These rows splice text, since parsing and dumping would normalise 3e0 or 03 and merge
  // duplicate keys. The duplicate `handle` repeats the sample's own value, so equal values do not
  // excuse it. In the nesting rows the top-level object is level 1: 127 brackets make 128 levels,
  // which pass, and 128 make 129, which do not. The trailing NUL is built with std::string(1,
  // '\0') because a literal "\0" would append nothing.
  const std::vector<Case> cases = {
      {"as written", base, true},
      {"white space around", " \t\r\n" + base + " \n\t\r ", true},
      {"pretty printed", Json::parse(base).dump(2), true},
      {"trailing character", base + "x", false},
      {"trailing second document", base + "{}", false},
      {"trailing NUL", base + std::string(1, '\0'), false},
      {"trailing form feed", base + "\f", false},
      {"empty input", "", false},
      {"array at top", "[" + base + "]", false},
      {"truncated", base.substr(0, base.size() - 1), false},
      {"schema 3.0", replace_all(base, R"("schema":3)", R"("schema":3.0)"), false},
      {"schema 3e0", replace_all(base, R"("schema":3)", R"("schema":3e0)"), false},
      {"schema 03", replace_all(base, R"("schema":3)", R"("schema":03)"), false},
      {"schema -0", replace_all(base, R"("schema":3)", R"("schema":-0)"), false},
      {"epoch 2^64", replace_all(base, "18446744073709551615", "18446744073709551616"), false},
      {"byte 01", replace_all(base, "[100,99]", "[100,099]"), false},
      {"byte 1e1", replace_all(base, "[100,99]", "[100,1e1]"), false},
      {"unknown key", with_top_member(R"("x":1)"), true},
      {"two unknown keys", with_top_member(R"("x":1,"y":{"a":[1,{"b":2}]})"), true},
      {"duplicate known key", with_top_member(R"("handle":"Alice#1234")"), false},
      {"duplicate through an escape", with_top_member(R"("sch\u0065ma":3)"), false},
      {"duplicate unknown key", with_top_member(R"("x":1,"x":1)"), false},
      {"duplicate inside an unknown value", with_top_member(R"("x":{"a":1,"a":2})"), false},
      {"duplicate deep in an unknown value", with_top_member(R"("x":[{"a":{"b":1,"b":1}}])"),
       false},
      {"same key in sibling objects", with_top_member(R"("x":[{"a":1},{"a":1}])"), true},
      {"duplicate in a history entry", replace_all(base, h1, h1 + R"(,"own":false)"), false},
      {"duplicate unknown in a history entry", replace_all(base, h1, h1 + R"(,"z":1,"z":1)"),
       false},
      {"unknown key in a history entry", replace_all(base, h1, h1 + R"(,"z":1)"), true},
      {"nesting of 128 levels",
       with_top_member(R"("x":)" + std::string(127, '[') + std::string(127, ']')), true},
      {"nesting of 129 levels",
       with_top_member(R"("x":)" + std::string(128, '[') + std::string(128, ']')), false},
      {"invalid UTF-8 in a text", replace_all(base, R"("text":"to carol")", "\"text\":\"\xff\""),
       false},
      {"lone surrogate escape", replace_all(base, R"("text":"to carol")", R"("text":"\ud800")"),
       false},
      {"raw control character", replace_all(base, R"("text":"to carol")", "\"text\":\"\x01\""),
       false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(accepted(c.text), c.valid) << c.name;
}

TEST_F(SnapshotReader, UnknownKeysAreDroppedAtEveryLevel) {
  Json doc = Json::parse(base);
  // The double braces make nlohmann build the object {"a":1}, not an array. The unknown values are
  // of different kinds, so skipping has to cope with nested and plain ones alike.
  doc["future"] = {{"a", 1}};
  doc["conversations"][0]["future"] = "x";
  doc["history"][0]["future"] = Json::array({1, 2});
  doc["outbox"][0]["future"] = nullptr;
  doc["seen"][0]["future"] = false;
  auto read = read_snapshot(doc.dump());
  ASSERT_TRUE(read.has_value());
  // Equality with the sample shows that skipping an unknown key does not disturb its neighbours,
  // and the rewritten text shows that nothing of it is carried along.
  EXPECT_EQ(*read, sample_snapshot());
  EXPECT_EQ(written(*read), base);
}

}  // namespace
}  // namespace tovir
