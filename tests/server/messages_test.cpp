/*
 * Exercises the message API through the three signed-in accounts: sending, reading a conversation
 * back, retries by a sender-chosen id, paging with `after`, the 500-message cap, unknown
 * recipients and survival across a restart. `Messages::read` opens a fresh conversation page for
 * the given token and peer and fetches its `/messages?after=` answer. Every read therefore goes
 * through the same route and per-page access check the page's script uses, rather than through
 * storage directly.
 */
#include "tests/server/three_accounts.h"

#include <gtest/gtest.h>

#include <regex>

using nlohmann::json;

namespace {

class Messages : public three_accounts {
protected:
  // The messages of a conversation as the page's script reads them.
  json read(const std::string& token, const std::string& peer, long long after = 0) {
    // Each call opens a new page. `after` is an exclusive message id, so the default 0 asks for
    // the whole conversation.
    auto res =
        server.client().Get(server.open_page(token, peer) + "/messages?after=" + std::to_string(after));
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    return json::parse(res->body).at("messages");
  }
};

TEST_F(Messages, SendStoresAndAnswersWithIdAndUtcTime) {
  auto res = server.send(alice, new_message_id(), "10002", "你好，世界");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  const json answer = json::parse(res->body);
  EXPECT_TRUE(answer.at("id").is_number_integer());
  // The server's time is UTC to the second, with a `T` between date and time and a trailing `Z`.
  EXPECT_TRUE(std::regex_match(answer.at("time").get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << answer;

  // Bob reads his conversation with 10001. The stored `from` is the sender's account number, and
  // the id and time match the send's answer exactly.
  const json messages = read(bob, "10001");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].at("id"), answer.at("id"));
  EXPECT_EQ(messages[0].at("from"), "10001");
  EXPECT_EQ(messages[0].at("time"), answer.at("time"));
  EXPECT_EQ(messages[0].at("text"), "你好，世界");
}

TEST_F(Messages, SenderIsTheTokensAccountWhateverTheBodySays) {
  // The body names 10003 as sender, but the stored sender must still be alice's account.
  auto res = server.post(
      "/api/messages", {{"id", new_message_id()}, {"to", "10002"}, {"text", "hi"}, {"from", "10003"}}, alice);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  const json messages = read(bob, "10001");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].at("from"), "10001");
  // Checked from both sides: the message appears with alice and nowhere in bob's conversation with
  // the account the body named.
  EXPECT_TRUE(read(bob, "10003").empty());
}

TEST_F(Messages, RetryWithTheSameIdStoresOnce) {
  const std::string id = new_message_id();
  auto first = server.send(alice, id, "10002", "once");
  // A retry with the same id from the same sender gets 200 instead of 201, with the very same body
  // (same id and time), and stores nothing new.
  auto retry = server.send(alice, id, "10002", "once");
  ASSERT_TRUE(first && retry);
  EXPECT_EQ(first->status, 201);
  EXPECT_EQ(retry->status, 200);
  EXPECT_EQ(first->body, retry->body);
  EXPECT_EQ(read(bob, "10001").size(), 1u);

  // Ids belong to their sender: another sender may use the same one.
  auto other = server.send(bob, id, "10001", "mine");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 201);
  EXPECT_EQ(read(bob, "10001").size(), 2u);
}

// Eight threads race with one id. Exactly one store wins with 201, the other seven get 200, and
// every body equals the first, so each loser receives the winner's answer.
TEST_F(Messages, ParallelRetriesStoreOnce) {
  const std::string id = new_message_id();
  std::vector<int> statuses(8);
  std::vector<std::string> bodies(8);
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < statuses.size(); ++i)
    senders.emplace_back([&, i] {
      auto res = server.send(alice, id, "10002", "same");
      statuses[i] = res ? res->status : 0;
      bodies[i] = res ? res->body : "";
    });
  for (auto& t : senders)
    t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 7);
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), bodies[0]), 8);
  EXPECT_EQ(read(bob, "10001").size(), 1u);
}

TEST_F(Messages, TextIsStoredVerbatim) {
  // The texts hold SQL fragments, placeholder-like tokens, backslashes and quotes, an embedded NUL
  // (the explicit length 10 keeps it), surrounding whitespace and an emoji outside the Basic
  // Multilingual Plane.
  const std::vector<std::string> texts = {
      "'; DROP TABLE messages; --",
      "Robert'); DELETE FROM accounts WHERE ('1'='1",
      "100% _like_ \\ \"quoted\" ?1 :name @x $y",
      std::string("nul\0inside", 10),
      "  leading and trailing blanks  \r\n\ttabs\n",
      "emoji 😀 and 中文",
  };
  for (const auto& text : texts)
    ASSERT_EQ(server.send(alice, new_message_id(), "10002", text)->status, 201) << text;
  const json messages = read(bob, "10001");
  ASSERT_EQ(messages.size(), texts.size());
  // Messages come back in sending order, each byte for byte as sent.
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(messages[i].at("text"), texts[i]);
  // The tables are all still there.
  EXPECT_EQ(server.send(bob, new_message_id(), "10001", "still working")->status, 201);
}

TEST_F(Messages, ReadingAfterAnIdGivesOnlyNewerMessagesOldestFirst) {
  std::vector<long long> ids;
  for (int i = 0; i < 5; ++i) {
    // Senders alternate: alice for even i, bob for odd, all in the same conversation, with texts
    // m0 to m4.
    const std::string& from = i % 2 ? bob : alice;
    auto res = server.send(from, new_message_id(), i % 2 ? "10001" : "10002", "m" + std::to_string(i));
    ids.push_back(json::parse(res->body).at("id"));
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // Reading after ids[1] skips m0 and m1 and yields m2, m3, m4 in that order. Reading after the
  // newest id yields nothing.
  const json later = read(alice, "10002", ids[1]);
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[0].at("text"), "m2");
  EXPECT_EQ(later[2].at("text"), "m4");
  EXPECT_TRUE(read(alice, "10002", ids[4]).empty());
}

TEST_F(Messages, AnAnswerHoldsAtMost500) {
  std::vector<mek::new_message> batch;
  for (int i = 0; i < 501; ++i)
    batch.push_back({"10001", new_message_id(), "10002", "n" + std::to_string(i), 0});
  // 501 messages go straight into storage as one batch, bypassing HTTP, so only the read side's
  // cap is tested.
  server.storage().store_messages(batch);
  const json first = read(bob, "10001");
  ASSERT_EQ(first.size(), 500u);
  EXPECT_EQ(first.front().at("text"), "n0");
  // The first answer stops at n499. Paging from its last id returns the single remaining message,
  // n500.
  const json rest = read(bob, "10001", first.back().at("id").get<long long>());
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].at("text"), "n500");
}

TEST_F(Messages, UnknownRecipientIs404) {
  auto res = server.send(alice, new_message_id(), "99999", "anyone?");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  // A 404 still carries a JSON body with an `error` field.
  EXPECT_TRUE(json::parse(res->body).contains("error"));
}

TEST_F(Messages, MessagesAndSessionsOutliveARestart) {
  ASSERT_EQ(server.send(alice, new_message_id(), "10002", "kept")->status, 201);
  // Bob's token is used only after the restart, so this checks that his session survives as well
  // as the message.
  server.restart();
  const json messages = read(bob, "10001");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].at("text"), "kept");
}

} // namespace
