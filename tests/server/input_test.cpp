/*
 * Checks how the service answers malformed or oversize input and unknown routes. API requests get
 * a 4xx with a JSON body holding an "error" string, a 404 outside the API gets an HTML page, and
 * the service keeps serving after a refusal. The fixture creates accounts 10001 and 10002 and
 * signs in 10001, whose token the message requests carry.
 */
#include "tests/server/test_server.h"

#include <gtest/gtest.h>

using nlohmann::json;

namespace {

class Input : public ::testing::Test {
protected:
  void SetUp() override {
    server.add_account("10001", "pw");
    server.add_account("10002", "pw");
    token = server.login("10001", "pw");
  }

  test_server server;
  std::string token;
};

TEST_F(Input, BadMessageRequestsGetClear4xx) {
  const std::string id = new_message_id();
  struct request_case {
    const char* name;
    std::string body;
    int status;
  };
  // Only the over-long text gets 413; every other case gets 400. The invalid UTF-8 body is spliced
  // by hand because nlohmann's dump throws on invalid UTF-8.
  const std::vector<request_case> cases = {
      {"not JSON", "{\"id\": ", 400},
      {"JSON but not an object", "[1, 2, 3]", 400},
      {"missing text", json{{"id", id}, {"to", "10002"}}.dump(), 400},
      {"text not a string", json{{"id", id}, {"to", "10002"}, {"text", 5}}.dump(), 400},
      {"to not a string", json{{"id", id}, {"to", 10002}, {"text", "x"}}.dump(), 400},
      {"to not an account number", json{{"id", id}, {"to", "bob"}, {"text", "x"}}.dump(), 400},
      {"id too short", json{{"id", id.substr(1)}, {"to", "10002"}, {"text", "x"}}.dump(), 400},
      {"id not hex", json{{"id", std::string(32, 'g')}, {"to", "10002"}, {"text", "x"}}.dump(), 400},
      {"empty text", json{{"id", id}, {"to", "10002"}, {"text", ""}}.dump(), 400},
      {"text of 64 KiB + 1", json{{"id", id}, {"to", "10002"}, {"text", std::string(65537, 'a')}}.dump(),
       413},
      {"invalid UTF-8", "{\"id\":\"" + id + "\",\"to\":\"10002\",\"text\":\"\xff\xfe\"}", 400},
  };
  for (const auto& c : cases) {
    auto res = server.post_raw("/api/messages", c.body, token);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << c.name;
    EXPECT_TRUE(json::parse(res->body).at("error").is_string()) << c.name;
  }
}

TEST_F(Input, TextOfExactly64KiBIsAccepted) {
  // 65536 bytes of UTF-8: three-byte characters and one byte over.
  std::string text;
  // This adds 21845 three-byte characters, 65535 bytes, so one 'a' brings the text to exactly
  // 65536.
  while (text.size() + 3 <= 65536)
    text += "汉";
  text.append(65536 - text.size(), 'a');
  auto res = server.send(token, new_message_id(), "10002", text);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  // One more byte, 65537 in all, gets 413.
  auto over = server.send(token, new_message_id(), "10002", text + "b");
  EXPECT_EQ(over->status, 413);
}

TEST_F(Input, BodiesOver1MiBAre413) {
  // << binds tighter than |, so the body is 1,048,577 bytes, one over a mebibyte.
  const std::string big(std::size_t(1) << 20 | 1, ' ');
  auto res = server.post_raw("/api/messages", big, token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_TRUE(json::parse(res->body).contains("error"));

  // The size limit holds off the API too: a plain-text post to a page path also gets 413.
  auto page = server.client().Post("/c/whatever", big, "text/plain");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 413);
  // The service goes on answering.
  EXPECT_EQ(server.send(token, new_message_id(), "10002", "after")->status, 201);
}

TEST_F(Input, UnknownRoutesAre404InTheRightForm) {
  auto api = server.post_raw("/api/nothing", "{}", token);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 404);
  EXPECT_TRUE(json::parse(api->body).contains("error"));

  // This GET has the path of a POST route, so it is an unknown route and gets the API's JSON 404.
  auto wrong_method = server.client().Get("/api/login");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 404);
  EXPECT_TRUE(json::parse(wrong_method->body).contains("error"));

  // Outside /api, the 404 is an HTML page.
  auto other = server.client().Get("/index.html");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_NE(other->body.find("<html lang=\"zh-CN\">"), std::string::npos);
}

TEST_F(Input, BadPollingParameterIs400) {
  const std::string path = server.open_page(token, "10002");
  // The last value is above the int64 maximum of about 9.22e18, so overflow has to be refused, not
  // wrapped.
  for (const std::string after : {"abc", "-1", "1e3", "", "99999999999999999999"}) {
    auto res = server.client().Get(path + "/messages?after=" + after);
    ASSERT_TRUE(res) << after;
    EXPECT_EQ(res->status, 400) << after;
  }
  // With no after parameter at all, the request is valid.
  EXPECT_EQ(server.client().Get(path + "/messages")->status, 200);
}

TEST_F(Input, HealthCheckAnswersOk) {
  auto res = server.client().Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ok");
}

} // namespace
