#include "test_server.h"

#include "password.h"
#include "token.h"

#include <gtest/gtest.h>

using nlohmann::json;

namespace {

httplib::Result try_login(test_server& server, const std::string& account, const std::string& password) {
  return server.post("/api/login", {{"account", account}, {"password", password}});
}

TEST(Login, RightPasswordGivesA256BitHexToken) {
  test_server server;
  server.add_account("10001", "right horse");
  auto res = try_login(server, "10001", "right horse");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const std::string token = json::parse(res->body).at("token");
  EXPECT_TRUE(mek::is_lower_hex(token, 64)) << token;
  EXPECT_NE(token, server.login("10001", "right horse")) << "each sign-in gets its own token";
}

TEST(Login, WrongPasswordAndUnknownAccountGetTheSameAnswer) {
  test_server server;
  server.add_account("10001", "right horse");
  auto wrong = try_login(server, "10001", "wrong horse");
  auto unknown = try_login(server, "99999", "right horse");
  auto not_a_number = try_login(server, "admin", "right horse");
  ASSERT_TRUE(wrong && unknown && not_a_number);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(unknown->status, 401);
  EXPECT_EQ(not_a_number->status, 401);
  EXPECT_EQ(wrong->body, unknown->body);
  EXPECT_EQ(wrong->body, not_a_number->body);
  EXPECT_TRUE(json::parse(wrong->body).at("error").is_string());
}

TEST(Login, MalformedRequestsAre400) {
  test_server server;
  server.add_account("10001", "pw");
  for (const std::string body :
       {"", "not json", "[\"10001\", \"pw\"]", "{\"account\": \"10001\"}",
        "{\"account\": 10001, \"password\": \"pw\"}", "{\"account\": \"10001\", \"password\": null}"}) {
    auto res = server.post_raw("/api/login", body);
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_TRUE(json::parse(res->body).contains("error")) << body;
  }
}

TEST(Login, FailuresPerAccountAreLimitedUntilTheWindowEnds) {
  test_server server({.per_account = 3, .per_address = 100, .window = std::chrono::seconds(60)});
  server.add_account("10001", "pw");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(try_login(server, "10001", "guess")->status, 401);

  auto limited = try_login(server, "10001", "pw");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429) << "even the right password waits";
  EXPECT_TRUE(json::parse(limited->body).contains("error"));
  const int retry_after = std::stoi(limited->get_header_value("Retry-After"));
  EXPECT_GE(retry_after, 1);
  EXPECT_LE(retry_after, 60);

  server.add_account("10002", "pw");
  EXPECT_EQ(try_login(server, "10002", "pw")->status, 200) << "other accounts are not held up";

  server.advance_clock(std::chrono::seconds(61));
  EXPECT_EQ(try_login(server, "10001", "pw")->status, 200);
}

TEST(Login, SuccessClearsTheAccountsFailures) {
  test_server server({.per_account = 3, .per_address = 100, .window = std::chrono::seconds(60)});
  server.add_account("10001", "pw");
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(try_login(server, "10001", "guess")->status, 401);
    EXPECT_EQ(try_login(server, "10001", "guess")->status, 401);
    EXPECT_EQ(try_login(server, "10001", "pw")->status, 200) << "round " << round;
  }
}

TEST(Login, FailuresPerAddressAreLimitedAcrossAccounts) {
  test_server server({.per_account = 100, .per_address = 4, .window = std::chrono::seconds(60)});
  server.add_account("10001", "pw");
  for (const char* account : {"20001", "20002", "20003", "20004"})
    EXPECT_EQ(try_login(server, account, "guess")->status, 401);
  auto res = try_login(server, "10001", "pw");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);
  EXPECT_FALSE(res->get_header_value("Retry-After").empty());
}

TEST(Login, TokenOpensTheApiUntilTheSessionExpires) {
  test_server server;
  server.add_account("10001", "pw");
  server.add_account("10002", "pw");
  const std::string token = server.login("10001", "pw");

  struct bad_token {
    const char* name;
    std::string header;
  };
  const std::vector<bad_token> cases = {
      {"no header", ""},
      {"no scheme", token},
      {"other scheme", "Basic " + token},
      {"unknown token", "Bearer " + mek::random_hex(32)},
      {"token's digest", "Bearer " + mek::token_digest(token)},
      {"short token", "Bearer " + token.substr(0, 63)},
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    if (!c.header.empty())
      headers.emplace("Authorization", c.header);
    auto res = server.client().Post("/api/conversations", headers, R"({"peer":"10002"})", "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 401) << c.name;
    EXPECT_TRUE(json::parse(res->body).contains("error")) << c.name;
  }

  httplib::Headers lowercase_scheme{{"Authorization", "bearer " + token}};
  EXPECT_EQ(server.client()
                .Post("/api/conversations", lowercase_scheme, R"({"peer":"10002"})", "application/json")
                ->status,
            200);

  server.advance_clock(std::chrono::hours(25));
  EXPECT_EQ(server.post("/api/conversations", {{"peer", "10002"}}, token)->status, 401);
}

TEST(Login, NeitherPasswordNorTokenIsLogged) {
  test_server server;
  server.add_account("10001", "secret-words");
  const std::string token = server.login("10001", "secret-words");
  const std::string page = server.open_page(token, "10001");
  server.client().Get(page);
  server.client().Get(page + "/messages?after=0");

  const auto lines = server.log_lines(4);
  ASSERT_EQ(lines.size(), 4u);
  const std::string page_token = page.substr(3);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("secret-words"), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find(page_token), std::string::npos) << line;
  }
  EXPECT_NE(lines.front().find("POST /api/login 200"), std::string::npos) << lines.front();
}

TEST(Login, ADisabledAccountIsShutOutWithinAMinuteAndLetBackInWhenEnabled) {
  test_server server;
  server.add_account("10001", "pw");
  server.add_account("10002", "pw");
  const std::string token = server.login("10001", "pw");
  const std::string page = server.open_page(token, "10002");
  const auto open = [&] { return server.post("/api/conversations", {{"peer", "10002"}}, token)->status; };

  ASSERT_TRUE(server.storage().set_disabled("10001", true));
  EXPECT_EQ(try_login(server, "10001", "pw")->status, 401);
  EXPECT_EQ(server.client().Get(page)->status, 403);
  // A session the service has in memory is asked about again within a minute.
  server.advance_clock(std::chrono::seconds(61));
  EXPECT_EQ(open(), 401);

  ASSERT_TRUE(server.storage().set_disabled("10001", false));
  EXPECT_EQ(open(), 200) << "the session lives on";
  EXPECT_EQ(try_login(server, "10001", "pw")->status, 200);
}

TEST(Login, ANewPasswordEndsTheAccountsSessions) {
  test_server server;
  server.add_account("10001", "old");
  server.add_account("10002", "pw");
  const std::string token = server.login("10001", "old");
  ASSERT_TRUE(
      server.storage().set_password_hash("10001", mek::hash_password("new", mek::password_cost::cheapest())));
  server.advance_clock(std::chrono::seconds(61));
  EXPECT_EQ(server.post("/api/conversations", {{"peer", "10002"}}, token)->status, 401);
  EXPECT_EQ(try_login(server, "10001", "old")->status, 401);
  EXPECT_EQ(try_login(server, "10001", "new")->status, 200);
}

} // namespace
