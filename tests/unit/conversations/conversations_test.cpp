// Conversations: switching between peers keeps each conversation's fields, the selection rules,
// the limit of 32, the status summary's order, and search across every conversation.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/json_value.hpp"
#include "conversations/search.hpp"
#include "conversations/selection.hpp"
#include "conversations/status.hpp"
#include "transport/messaging.hpp"
#include "unit/two_clients.hpp"

namespace tovir::testing {
namespace {

using conversations::request_contact;
using conversations::select_conversation;

// One identity with its own vault directory.
struct Identity {
  TempDir dir;
  std::unique_ptr<Client> client;
  std::string handle;
  explicit Identity(std::string h) : handle(std::move(h)) {
    auto created = pairing::create_identity(handle, dir.str(), kUnitPassphrase);
    EXPECT_TRUE(created) << created.error().to_text();
    client = std::move(*created);
  }
  Client& operator*() { return *client; }
  Client* operator->() { return client.get(); }
  void relock() {
    client.reset();
    client = std::move(*open_vault(dir.str(), kUnitPassphrase));
  }
};

// `inviter` invites `invitee` (for their current conversations) and the invitee joins.
void pair(Identity& inviter, Identity& invitee) {
  const Bytes kp = *pairing::key_package(*invitee);
  auto welcome = pairing::invite(*inviter, kp, invitee.handle,
                                 fingerprint(invitee->snapshot().own_public));
  ASSERT_TRUE(welcome) << welcome.error().to_text();
  auto joined = pairing::join(*invitee, *welcome, inviter.handle,
                              fingerprint(inviter->snapshot().own_public));
  ASSERT_TRUE(joined) << joined.error().to_text();
}

std::vector<std::string> summary_peers(Client& c) {
  std::vector<std::string> peers;
  const json::Value status = *conversations::status(c);
  const std::string text(json::to_json(status));
  // The summaries' peers in order, read back from the JSON the front end gets.
  std::size_t at = text.find("\"conversations\":[");
  const std::size_t end = text.find("],\"fingerprint\"");
  while ((at = text.find("\"peer\":\"", at)) != std::string::npos && at < end) {
    at += 8;
    peers.push_back(text.substr(at, text.find('"', at) - at));
  }
  return peers;
}

TEST(Conversations, SwitchingKeepsEachConversationsFields) {
  Identity alice("alice"), bob("bob");
  const Bytes first_kp = alice->current().key_package;
  // bob: paired; carol: requested, unpaired; Dave: unpaired.
  ASSERT_TRUE(select_conversation(*alice, "bob", true));
  EXPECT_NE(alice->current().key_package, first_kp);  // a fresh contact key package
  pair(bob, alice);
  const Conversation with_bob = alice->current();
  ASSERT_TRUE(select_conversation(*alice, "carol", true));
  EXPECT_FALSE(alice->paired());
  ASSERT_TRUE(request_contact(*alice));
  const Bytes carol_kp = alice->current().key_package;
  ASSERT_TRUE(select_conversation(*alice, "Dave", true));
  EXPECT_EQ(alice->current().peer, "Dave");
  EXPECT_EQ(summary_peers(*alice), (std::vector<std::string>{"bob", "carol", "Dave"}));
  // Parked in the order they were left.
  ASSERT_EQ(alice->snapshot().conversations.size(), 2u);
  EXPECT_EQ(alice->snapshot().conversations[0].peer, "bob");
  EXPECT_TRUE(alice->snapshot().conversations[1].request);

  // Back to bob: everything as it was, the group loaded again; carol's record moved to the end.
  ASSERT_TRUE(select_conversation(*alice, "bob", false));
  EXPECT_TRUE(alice->paired());
  EXPECT_EQ(alice->current(), with_bob);
  ASSERT_TRUE(select_conversation(*alice, "carol", false));
  EXPECT_TRUE(alice->current().request);
  EXPECT_EQ(alice->current().key_package, carol_kp);
  alice.relock();
  EXPECT_EQ(alice->current().peer, "carol");
  ASSERT_TRUE(select_conversation(*alice, "bob", false));
  EXPECT_TRUE(alice->paired());
}

TEST(Conversations, SelectionRules) {
  Identity alice("alice");
  EXPECT_EQ(request_contact(*alice).error(), error(ErrorKind::AlreadyPaired));  // no peer yet
  const struct {
    const char* peer;
    bool create;
    ErrorKind error;
  } refused[] = {
      {"ALICE", true, ErrorKind::InvalidHandle},  // the own handle in any letter case
      {"b!b", true, ErrorKind::InvalidHandle},
      {"bob", false, ErrorKind::NotPaired},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(select_conversation(*alice, r.peer, r.create).error(), error(r.error)) << r.peer;
  }
  ASSERT_TRUE(select_conversation(*alice, "bob", true));
  ASSERT_TRUE(request_contact(*alice));
  EXPECT_TRUE(alice->current().request);
  ASSERT_TRUE(select_conversation(*alice, "carol", true));
  EXPECT_EQ(select_conversation(*alice, "Bob", false).error(), error(ErrorKind::NotPaired));
  // Case variants of a parked peer and of the current one would leave a vault that does not open.
  EXPECT_EQ(select_conversation(*alice, "Bob", true).error(), error(ErrorKind::InvalidHandle));
  EXPECT_EQ(select_conversation(*alice, "CAROL", true).error(), error(ErrorKind::InvalidHandle));
  // Selecting the current peer again writes nothing.
  const auto read = [&] {
    std::ifstream in(alice.dir.path() / "vault.tovir", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = read();
  ASSERT_TRUE(select_conversation(*alice, "carol", true));
  EXPECT_EQ(read(), before);
  alice.relock();  // and the vault still opens
}

TEST(Conversations, AtMostThirtyTwo) {
  Identity alice("alice");
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(select_conversation(*alice, "peer" + std::to_string(i), true));
  }
  EXPECT_EQ(select_conversation(*alice, "peer32", true).error(),
            error(ErrorKind::CapacityReached));
  ASSERT_TRUE(select_conversation(*alice, "peer5", false));  // an existing one still works
  EXPECT_EQ(summary_peers(*alice).size(), 32u);
  alice.relock();
  EXPECT_EQ(summary_peers(*alice).size(), 32u);
}

TEST(Search, HitsFromParkedConversationsFirstNewestFirst) {
  Identity alice("alice"), bob("bob"), carol("carol");
  ASSERT_TRUE(select_conversation(*alice, "bob", true));
  pair(bob, alice);
  for (const char* text : {"Hello bob, first", "nothing here", "second HELLO to bob"}) {
    ASSERT_TRUE(transport::send(*alice, text));
  }
  ASSERT_TRUE(select_conversation(*alice, "carol", true));
  pair(carol, alice);
  for (const char* text : {"hello carol", "caf\xc3\x89 hello"}) {
    ASSERT_TRUE(transport::send(*alice, text));
  }

  const auto search = [&](std::string_view query) {
    auto result = conversations::search(*alice, query);
    EXPECT_TRUE(result);
    return std::string(json::to_json(*result));
  };
  const std::string hits = search("  HeLLo \xc2\xa0");
  std::vector<std::string> texts;
  for (std::size_t at = 0; (at = hits.find("\"text\":\"", at)) != std::string::npos;) {
    at += 8;
    texts.push_back(hits.substr(at, hits.find('"', at) - at));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"second HELLO to bob", "Hello bob, first",
                                             "caf\xc3\x89 hello", "hello carol"}));
  EXPECT_NE(hits.find(R"({"id":")"), std::string::npos);
  EXPECT_NE(hits.find(R"("own":true,"peer":"bob","text":"second HELLO to bob"})"),
            std::string::npos);
  EXPECT_EQ(std::count(hits.begin(), hits.end(), '{'), 5);  // the result and four hits
  EXPECT_NE(search("CAF\xc3\xa9").find("caf\xc3\x89 hello"), std::string::npos);
  EXPECT_EQ(search(" \t "), R"({"messages":[]})");
  EXPECT_EQ(search(std::string(120, 'x')), R"({"messages":[]})");
  EXPECT_EQ(conversations::search(*alice, std::string(121, ' ')).error(),
            error(ErrorKind::InvalidMessage));
}

}  // namespace
}  // namespace tovir::testing
