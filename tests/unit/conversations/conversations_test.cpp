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
    auto created = create_vault(handle, dir.str(), kUnitPassphrase);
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
  const Bytes kp = *pairing::key_package(read_only(*invitee));
  auto welcome = pairing::invite(*inviter, kp, invitee.handle,
                                 fingerprint(invitee->snapshot().own_public));
  ASSERT_TRUE(welcome) << welcome.error().to_text();
  auto joined = pairing::join(*invitee, *welcome, inviter.handle,
                              fingerprint(inviter->snapshot().own_public));
  ASSERT_TRUE(joined) << joined.error().to_text();
}

// The summaries' peers in the order the front end gets them.
std::vector<std::string> summary_peers(Client& c) {
  std::vector<std::string> peers;
  for (const auto& line : conversations::status(read_only(c)).conversations) {
    peers.push_back(line.peer);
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
    auto result = conversations::search(read_only(*alice), query);
    EXPECT_TRUE(result);
    return result ? std::move(*result) : std::vector<conversations::SearchHit>{};
  };
  const auto texts = [](const std::vector<conversations::SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.emplace_back(hit.text);
    return out;
  };
  const auto hits = search("  HeLLo \xc2\xa0");
  EXPECT_EQ(texts(hits), (std::vector<std::string>{"second HELLO to bob", "Hello bob, first",
                                                   "caf\xc3\x89 hello", "hello carol"}));
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].id, alice->snapshot().conversations[0].history[2].id);
  EXPECT_TRUE(hits[0].own);
  EXPECT_EQ(hits[0].peer, "bob");
  EXPECT_EQ(hits[3].peer, "carol");
  EXPECT_EQ(texts(search("CAF\xc3\xa9")), std::vector<std::string>{"caf\xc3\x89 hello"});
  EXPECT_TRUE(search(" \t ").empty());
  EXPECT_TRUE(search(std::string(120, 'x')).empty());
  EXPECT_EQ(conversations::search(read_only(*alice), std::string(121, ' ')).error(),
            error(ErrorKind::InvalidMessage));
}

}  // namespace
}  // namespace tovir::testing
