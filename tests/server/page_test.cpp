/*
 * Checks the HTML conversation page served at `/c/<token>` and its `/messages` JSON endpoint. It
 * covers content and headers, the per-answer script nonce, empty and unknown-peer states, who sees
 * which conversation, bad and expired page tokens, the per-account rate of opening pages, and
 * escaping of message markup. `Page` adds two helpers, a plain GET and a substring test. A
 * separate test calls `mek::html_escape` directly.
 */
#include "tests/server/three_accounts.h"

#include "common/html_escape.h"
#include "server/api/conversation_page.h"
#include "server/chat/token.h"

#include <gtest/gtest.h>

#include <regex>

using nlohmann::json;

namespace {

class Page : public three_accounts {
protected:
  httplib::Result get(const std::string& path) { return server.client().Get(path); }

  static bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
};

TEST_F(Page, ShowsTheConversationInChineseWithItsSafeguards) {
  ASSERT_EQ(server.send(alice, new_message_id(), "10002", "第一条")->status, 201);
  // The second message contains a newline, so the test can show that it reaches the page literally
  // and that `pre-wrap` is what displays it.
  ASSERT_EQ(server.send(bob, new_message_id(), "10001", "line one\nline two")->status, 201);
  const std::string path = server.open_page(alice, "10002");
  // A page path is `/c/` followed by 64 lowercase hex characters.
  ASSERT_TRUE(std::regex_match(path, std::regex("/c/[0-9a-f]{64}"))) << path;

  auto res = get(path);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const std::string& html = res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  EXPECT_TRUE(contains(html, "<html lang=\"zh-CN\">"));
  EXPECT_TRUE(contains(html, "<meta charset=\"utf-8\">"));
  EXPECT_TRUE(contains(html, "与 10002 的对话"));
  EXPECT_TRUE(contains(html, "font-family: \"宋体\", SimSun, \"AR PL UMing CN\", serif"));
  EXPECT_TRUE(contains(html, "white-space: pre-wrap"));
  EXPECT_TRUE(contains(html, "line one\nline two"));
  // The page shows times as `YYYY-MM-DD hh:mm:ss` inside a `time` element, without the API's `T`
  // and `Z`.
  EXPECT_TRUE(std::regex_search(html, std::regex(R"(>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d</time>)")));
  EXPECT_LT(html.find("第一条"), html.find("line one")) << "oldest first";
  // With messages present, the empty-conversation notice stays in the markup but carries `hidden`.
  // The empty-conversation test expects it without that attribute.
  EXPECT_TRUE(contains(html, "id=\"empty\" hidden>"));

  // Only the page's own script and style run, marked with this answer's nonce.
  std::smatch nonce;
  const std::string policy = res->get_header_value("Content-Security-Policy");
  // The nonce is 32 hex characters captured from the policy header. The page's script tag must
  // carry the same value.
  ASSERT_TRUE(std::regex_search(policy, nonce, std::regex("script-src 'nonce-([0-9a-f]{32})'"))) << policy;
  EXPECT_TRUE(contains(policy, "default-src 'none'"));
  EXPECT_TRUE(contains(policy, "connect-src 'self'"));
  EXPECT_TRUE(contains(html, "<script nonce=\"" + nonce[1].str() + "\">"));
  // A second load of the same path must get a different policy, since the nonce changes.
  EXPECT_NE(get(path)->get_header_value("Content-Security-Policy"), policy) << "a fresh nonce each time";
}

TEST_F(Page, AnEmptyConversationSaysSo) {
  auto res = get(server.open_page(alice, "10002"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(contains(res->body, "<p class=\"notice\" id=\"empty\">还没有消息。</p>"));
}

TEST_F(Page, OwnerAndPeerSeeTheSameConversationAndNobodyElses) {
  ASSERT_EQ(server.send(alice, new_message_id(), "10002", "for bob only")->status, 201);
  // Carol also writes to bob, giving bob two conversations that must stay apart.
  ASSERT_EQ(server.send(carol, new_message_id(), "10002", "carol to bob")->status, 201);

  EXPECT_TRUE(contains(get(server.open_page(alice, "10002"))->body, "for bob only"));
  const std::string bobs_page = get(server.open_page(bob, "10001"))->body;
  EXPECT_TRUE(contains(bobs_page, "for bob only"));
  EXPECT_FALSE(contains(bobs_page, "carol to bob"));

  // Carol's page with bob shows only what passed between carol and bob.
  const std::string carols_path = server.open_page(carol, "10002");
  const std::string carols_page = get(carols_path)->body;
  EXPECT_TRUE(contains(carols_page, "carol to bob"));
  EXPECT_FALSE(contains(carols_page, "for bob only"));
  const json polled = json::parse(get(carols_path + "/messages?after=0")->body).at("messages");
  ASSERT_EQ(polled.size(), 1u);
  EXPECT_EQ(polled[0].at("text"), "carol to bob");
}

TEST_F(Page, WrongOrExpiredPageTokensAre403) {
  const std::string path = server.open_page(alice, "10002");
  // Drops the leading `/c/`, leaving the bare token.
  const std::string token = path.substr(3);
  // The wrong paths are a random hex value, the digest storage keeps for the real token, the token
  // one character short, one character long, and a non-hex word.
  const std::vector<std::string> wrong = {
      "/c/" + mek::random_hex(32),
      "/c/" + mek::token_digest(token), // what storage holds is no key
      "/c/" + token.substr(0, 63),      "/c/" + token + "0", "/c/not-a-token",
  };
  for (const auto& bad : wrong) {
    // Both the page and its messages endpoint refuse. Even the JSON endpoint answers with an HTML
    // page.
    for (const std::string suffix : {"", "/messages?after=0"}) {
      auto res = get(bad + suffix);
      ASSERT_TRUE(res) << bad;
      EXPECT_EQ(res->status, 403) << bad << suffix;
      EXPECT_TRUE(contains(res->body, "<html lang=\"zh-CN\">")) << "a plain page, not JSON";
    }
  }

  EXPECT_EQ(get(path)->status, 200);
  // The page still opens 11 h after opening, but not 12 h 1 s after. The messages endpoint expires
  // with it.
  server.advance_clock(std::chrono::hours(11));
  EXPECT_EQ(get(path)->status, 200);
  server.advance_clock(std::chrono::hours(1) + std::chrono::seconds(1));
  EXPECT_EQ(get(path)->status, 403);
  EXPECT_EQ(get(path + "/messages?after=0")->status, 403);
}

// Each page is a stored row: an account opens 30 at once, then one every
// 10 s, and being refused costs others nothing.
TEST_F(Page, AnAccountOpensPagesAtAPersonsPace) {
  const auto open = [&](const std::string& token) {
    // Every call asks for a new page with carol, and each success stores a row.
    return server.post("/api/conversations", json{{"peer", "10003"}}, token);
  };
  // Thirty opens in a row succeed. The 31st is refused with a 10-second `Retry-After`, while bob's
  // allowance is untouched.
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(open(alice)->status, 200) << i;
  const auto refused = open(alice);
  ASSERT_EQ(refused->status, 429);
  EXPECT_EQ(refused->get_header_value("Retry-After"), "10");
  EXPECT_EQ(open(bob)->status, 200) << "counted per account";

  server.advance_clock(std::chrono::seconds(10));
  // After 10 s exactly one more open is allowed, and the next is refused again.
  EXPECT_EQ(open(alice)->status, 200);
  EXPECT_EQ(open(alice)->status, 429);
}

TEST_F(Page, UnknownPeerGetsAPageSayingSo) {
  auto res = get(server.open_page(alice, "99999"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // An unknown peer still gets 200, a page with the notice naming the number, and no script at
  // all.
  EXPECT_TRUE(contains(res->body, "该用户不存在：99999"));
  EXPECT_FALSE(contains(res->body, "<script"));
}

TEST_F(Page, MarkupInAMessageIsShownNotRun) {
  const std::string text = R"(<script>alert("x")</script> <img src=x onerror='alert(1)'> a & b "q" 'q')";
  ASSERT_EQ(server.send(alice, new_message_id(), "10002", text)->status, 201);
  const std::string path = server.open_page(bob, "10001");
  const std::string html = get(path)->body;

  // Each of `<`, `>`, `&`, `"` and `'` becomes an entity, so no tag or attribute survives in the
  // markup.
  EXPECT_TRUE(contains(html, "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &lt;img src=x "
                             "onerror=&#39;alert(1)&#39;&gt; a &amp; b &quot;q&quot; &#39;q&#39;"));
  EXPECT_FALSE(contains(html, "<script>alert"));
  EXPECT_FALSE(contains(html, "<img"));
  // The page's script puts text in with textContent only.
  EXPECT_TRUE(contains(html, "textContent"));
  EXPECT_FALSE(contains(html, "innerHTML"));

  // The script receives the text as it was sent.
  const json polled = json::parse(get(path + "/messages?after=0")->body).at("messages");
  ASSERT_EQ(polled.size(), 1u);
  EXPECT_EQ(polled[0].at("text"), text);
}

TEST(HtmlEscape, EscapesEveryCharacterThatCanEndTextOrAnAttribute) {
  // An existing entity is escaped again (`&amp;` becomes `&amp;amp;`), and non-ASCII text passes
  // unchanged.
  EXPECT_EQ(mek::html_escape(R"(<a href="x" title='y'>&amp;</a>)"),
            "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;");
  EXPECT_EQ(mek::html_escape("中文 plain"), "中文 plain");
}

} // namespace
