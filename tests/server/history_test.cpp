/*
 * Tests paging through a conversation's history: the messages route answers a slice older than
 * `before` or newer than `after` with a `more` flag, and the conversation page renders the newest
 * hundred. The fixture stores one batch of 3000 alice–bob messages mixed with carol's messages to
 * bob, and keeps the pair's ids so that every walk can be compared with them. Walks go from either
 * end, prepending or appending each slice. They check that every message comes once, in order, and
 * that no answer holds another conversation's message.
 */
#include "tests/server/three_accounts.h"

#include <gtest/gtest.h>

#include <algorithm>

using nlohmann::json;

namespace {

// A conversation between alice and bob long enough to page through, with
// carol's messages to bob mixed in.
class History : public three_accounts {
protected:
  static constexpr int pair_messages = 3000;

  void SetUp() override {
    std::vector<mek::new_message> batch;
    for (int i = 0; i < pair_messages; ++i) {
      // Two of every three messages come from alice; those at i = 0, 3, 6, … come from bob, 1000
      // in all.
      const bool from_alice = i % 3 != 0;
      batch.push_back({from_alice ? "10001" : "10002", new_message_id(), from_alice ? "10002" : "10001",
                       "消息 " + std::to_string(i), 1714550400 + i});
      // Carol's messages at i = 0, 7, …, 2996 (429 of them) go to bob, outside this conversation,
      // so answers must leave them out.
      if (i % 7 == 0)
        batch.push_back({"10003", new_message_id(), "10002", "carol", 1714550400 + i});
    }
    for (const auto& outcome : server.storage().store_messages(batch)) {
      // Carol's messages are told apart only by their text, which no pair message uses.
      if (outcome.message.text != "carol")
        pair_ids.push_back(outcome.message.id);
    }
    page = server.open_page(alice, "10002");
  }

  httplib::Result get(const std::string& path) { return server.client().Get(path); }

  std::vector<std::int64_t> pair_ids; // oldest first
  std::string page;
};

TEST_F(History, PagingBackwardsReturnsEveryMessageOnceInOrder) {
  struct paging {
    std::string limit; // as written in the query; empty: none
    std::size_t slice; // messages per answer but the last
  };
  // No limit gives 100 per answer, and a limit of 100000 gives only 500, so the server caps it.
  for (const paging& p : {paging{"", 100}, paging{"1", 1}, paging{"333", 333}, paging{"100000", 500}}) {
    SCOPED_TRACE("limit=" + p.limit);
    std::vector<std::int64_t> seen;
    // 999999999 is above every stored id, so the first answer is the newest slice.
    std::string before = "999999999";
    for (bool more = true; more;) {
      auto res = get(page + "/messages?before=" + before + (p.limit.empty() ? "" : "&limit=" + p.limit));
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200) << res->body;
      const json body = json::parse(res->body);
      const json& messages = body.at("messages");
      more = body.at("more").get<bool>();
      // Slices are full while more is true, and the last holds the remainder: limit 333 gives nine
      // answers of 333, then 3000 − 2997 = 3. When the slice divides 3000 (100, 500), the last one
      // is full.
      ASSERT_EQ(messages.size(), more                      ? p.slice
                                 : pair_messages % p.slice ? pair_messages % p.slice
                                                           : p.slice);
      std::vector<std::int64_t> slice;
      for (const auto& m : messages) {
        slice.push_back(m.at("id").get<std::int64_t>());
        ASSERT_NE(m.at("text"), "carol");
      }
      ASSERT_TRUE(std::is_sorted(slice.begin(), slice.end()));
      // Each slice is older than everything seen so far, so prepending keeps seen oldest first.
      seen.insert(seen.begin(), slice.begin(), slice.end());
      // The slice's oldest id is the next bound; the empty answer for before=pair_ids.front()
      // shows the bound itself is excluded.
      before = std::to_string(slice.front());
    }
    EXPECT_EQ(seen, pair_ids);
  }

  // Bob's page holds the same conversation; below the first message is nothing.
  const std::string bobs_page = server.open_page(bob, "10001");
  auto res = get(bobs_page + "/messages?before=" + std::to_string(pair_ids.front()));
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), (json{{"messages", json::array()}, {"more", false}}));
  const json newest = json::parse(get(bobs_page + "/messages?before=999999999&limit=2")->body);
  EXPECT_EQ(newest.at("messages").back().at("id"), pair_ids.back());
  EXPECT_TRUE(newest.at("more").get<bool>());
}

TEST_F(History, ThePageOpensWithTheNewestHundredAndKnowsOlderAreLeft) {
  auto res = get(page);
  ASSERT_TRUE(res);
  const std::string& html = res->body;
  std::size_t items = 0;
  for (auto at = html.find("<li"); at != std::string::npos; at = html.find("<li", at + 1))
    ++items;
  EXPECT_EQ(items, 100u);
  // pair_ids[2900] is the oldest of the newest hundred, and data-complete is 0 because 2900 older
  // messages remain.
  EXPECT_NE(html.find("data-first=\"" + std::to_string(pair_ids[pair_messages - 100]) + "\" data-last=\"" +
                      std::to_string(pair_ids.back()) + "\" data-complete=\"0\""),
            std::string::npos);
  EXPECT_NE(html.find("消息 2999"), std::string::npos);
  // Index 2899 is the 101st newest and must not be rendered; the trailing < makes the match cover
  // the whole text.
  EXPECT_EQ(html.find("消息 2899<"), std::string::npos);

  // A short conversation is whole from the start.
  ASSERT_EQ(server.send(carol, new_message_id(), "10001", "hi")->status, 201);
  // Carol's single message to alice is her whole conversation with alice, so that page starts
  // complete.
  EXPECT_NE(get(server.open_page(alice, "10003"))->body.find("data-complete=\"1\""), std::string::npos);
}

TEST_F(History, BadPagingValuesAre400) {
  for (const std::string query : {"before=", "before=abc", "before=-1", "before=1e3", "before=12x",
                                  "before=%31", "before=1&limit=0", "before=1&limit=", "before=1&limit=-5",
                                  "before=1&limit=ten", "before=1&after=0", "after=0&limit=0", "limit=abc"}) {
    auto res = get(page + "/messages?" + query);
    ASSERT_TRUE(res) << query;
    EXPECT_EQ(res->status, 400) << query;
  }
}

// An answer carries whole messages and at most a mebibyte of their text (one
// message whatever its size): paging on from either end still reaches every
// message once, in order.
TEST(HistoryInBytes, AnAnswerCarriesAtMostAMebibyteOfText) {
  three_signed_in s;
  std::vector<mek::new_message> batch;
  // Forty texts of 60,001 or 60,002 bytes: 17 fit in a mebibyte (at most 1,020,034 bytes), while
  // 18 would not (at least 1,080,018).
  for (int i = 0; i < 40; ++i)
    batch.push_back(
        {"10002", new_message_id(), "10001", std::to_string(i) + std::string(60'000, 'x'), 1714550400 + i});
  std::vector<std::int64_t> ids;
  for (const auto& outcome : s.server.storage().store_messages(batch))
    ids.push_back(outcome.message.id);
  const std::string page = s.server.open_page(s.alice, "10002");

  const auto slice = [&](const std::string& query, std::vector<std::int64_t>& seen) {
    const auto res = s.server.client().Get(page + "/messages?" + query);
    EXPECT_TRUE(res && res->status == 200);
    // A failed request parses as an empty object, so the value calls below yield no messages and
    // more = false instead of throwing.
    const json body = json::parse(res ? res->body : "{}");
    std::size_t bytes = 0;
    std::vector<std::int64_t> got;
    for (const auto& m : body.value("messages", json::array())) {
      bytes += m.at("text").get<std::string>().size();
      got.push_back(m.at("id").get<std::int64_t>());
    }
    EXPECT_LE(bytes, std::size_t(1) << 20) << query;
    // Before-slices go in front and after-slices at the back, so both walks build their lists
    // oldest first.
    seen.insert(query.starts_with("before") ? seen.begin() : seen.end(), got.begin(), got.end());
    return std::pair{got, body.value("more", false)};
  };

  std::vector<std::int64_t> forward;
  for (std::int64_t last = 0;;) {
    const auto [got, more] = slice("after=" + std::to_string(last), forward);
    // The forward walk stops on an empty answer, not on more.
    if (got.empty())
      break;
    last = got.back();
  }
  EXPECT_EQ(forward, ids);

  std::vector<std::int64_t> backward;
  for (std::string before = "999999999";;) {
    const auto [got, more] = slice("before=" + before, backward);
    if (!more)
      break;
    before = std::to_string(got.front());
  }
  EXPECT_EQ(backward, ids);
}

} // namespace
