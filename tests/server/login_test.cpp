#include "tests/server/test_server.h"

#include "server/http/client_address.h"

#include "server/chat/password.h"
#include "server/chat/token.h"

#include <gtest/gtest.h>

using nlohmann::json;

namespace {

httplib::Result try_login(test_server& server, const std::string& account, const std::string& password) {
  return server.post("/api/login", {{"account", account}, {"password", password}});
}

// A token of 64 lowercase hex characters carries 256 bits; a second sign-in must not return the
// same token.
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

// A wrong password, an unknown number and a non-numeric name must get the same status and a
// byte-identical body, so the response does not tell the three cases apart.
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
  // The cases cover an empty body, text that is not JSON, an array, a missing password, a numeric
  // account, a null password, a device that is not a string, and nesting 4000 levels deep.
  for (const std::string& body : std::initializer_list<std::string>{
           "", "not json", "[\"10001\", \"pw\"]", "{\"account\": \"10001\"}",
           "{\"account\": 10001, \"password\": \"pw\"}", "{\"account\": \"10001\", \"password\": null}",
           "{\"account\": \"10001\", \"password\": \"pw\", \"device\": 7}",
           // nested far deeper than any request of the service
           "{\"account\": \"10001\", \"password\": \"pw\", \"x\": " + std::string(4000, '[') +
               std::string(4000, ']') + "}"}) {
    // post_raw sends the body unchanged, so text that is not JSON reaches the service; every case
    // must still get a JSON body with an error field.
    auto res = server.post_raw("/api/login", body);
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_TRUE(json::parse(res->body).contains("error")) << body;
  }
}

// A server behind a balancer at 127.0.0.1, so that a test may sign in from
// any address.
test_server_settings behind_balancer(mek::login_limits limits) {
  test_server_settings settings;
  settings.login = limits;
  settings.proxies = mek::parse_trusted_proxies("127.0.0.1");
  return settings;
}

httplib::Result login_from(test_server& server, const std::string& address, const std::string& account,
                           const std::string& password) {
  const httplib::Headers headers{{"X-Forwarded-For", address}};
  return server.client().Post("/api/login", headers,
                              json{{"account", account}, {"password", password}}.dump(), "application/json");
}

TEST(Login, WrongPasswordsFromOneAddressAreDelayedWhileTheOwnerSignsInFromAnother) {
  // Two free failures mean the third guess sets a 30 s wait. The right password that follows is
  // refused, and Retry-After is bounded to 1 to 30 s rather than fixed, because some time passes
  // between requests.
  test_server server(behind_balancer({.free_failures = 2, .first_delay = std::chrono::seconds(30)}));
  server.add_account("10001", "pw");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(login_from(server, "203.0.113.9", "10001", "guess")->status, 401);

  auto limited = login_from(server, "203.0.113.9", "10001", "pw");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429) << "even the right password waits";
  EXPECT_TRUE(json::parse(limited->body).contains("error"));
  const int retry_after = std::stoi(limited->get_header_value("Retry-After"));
  EXPECT_GE(retry_after, 1);
  EXPECT_LE(retry_after, 30);

  EXPECT_EQ(login_from(server, "198.51.100.4", "10001", "pw")->status, 200) << "the owner elsewhere";
  // 31 s is past the 30 s delay, so the pair may try again.
  server.advance_clock(std::chrono::seconds(31));
  EXPECT_EQ(login_from(server, "203.0.113.9", "10001", "pw")->status, 200);
}

TEST(Login, SuccessClearsThePairsFailures) {
  // Each round makes exactly the two free failures. If the success did not clear them, round 1's
  // guesses would be the third and fourth failures, and the fourth would get 429 under the 60 s
  // delay.
  test_server server({.free_failures = 2, .first_delay = std::chrono::seconds(60)});
  server.add_account("10001", "pw");
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(try_login(server, "10001", "guess")->status, 401);
    EXPECT_EQ(try_login(server, "10001", "guess")->status, 401);
    EXPECT_EQ(try_login(server, "10001", "pw")->status, 200) << "round " << round;
  }
}

TEST(Login, FailuresPerAddressAreLimitedAcrossAccounts) {
  // Four guesses from one address, one of them a name that is no account, fill per_address 4. The
  // owner's right password from that address is refused, the same password from another address
  // passes, and 61 s later the window has passed.
  test_server server(behind_balancer({.per_address = 4, .address_window = std::chrono::seconds(60)}));
  server.add_account("10001", "pw");
  for (const char* account : {"20001", "20002", "20003", "admin"})
    EXPECT_EQ(login_from(server, "203.0.113.9", account, "guess")->status, 401);
  auto res = login_from(server, "203.0.113.9", "10001", "pw");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);
  EXPECT_FALSE(res->get_header_value("Retry-After").empty());
  EXPECT_EQ(login_from(server, "198.51.100.4", "10001", "pw")->status, 200);
  server.advance_clock(std::chrono::seconds(61));
  EXPECT_EQ(login_from(server, "203.0.113.9", "10001", "pw")->status, 200);
}

// Same as the overload above, with a device field added to the body.
httplib::Result login_from(test_server& server, const std::string& address, const std::string& account,
                           const std::string& password, const std::string& device) {
  const httplib::Headers headers{{"X-Forwarded-For", address}};
  return server.client().Post("/api/login", headers,
                              json{{"account", account}, {"password", password}, {"device", device}}.dump(),
                              "application/json");
}

std::string device_of(const httplib::Result& res) {
  // Gives an empty string for any failed or non-200 answer or a body without a device, so callers
  // can test the result's shape directly.
  return res && res->status == 200 ? json::parse(res->body).value("device", "") : "";
}

// Strangers guessing from many addresses fill the account's hourly budget:
// the owner's own device signs in at once, and a new device of the owner's
// waits seconds, not the rest of the hour.
TEST(Login, GuessesSpreadOverAddressesSlowTheAccountButNeverKeepOutItsDevices) {
  // Uses the default limits. 260 addresses × 4 guesses = 1040 failures for one account, of which
  // 40 must be refused, so 1000 are admitted.
  test_server server(behind_balancer({}));
  server.hold_clock();
  server.add_account("10001", "pw");
  server.add_account("10002", "pw");
  const std::string device = device_of(login_from(server, "198.51.100.1", "10001", "pw"));
  ASSERT_TRUE(mek::is_lower_hex(device, 64)) << device;

  int refused = 0;
  for (int address = 0; address < 260; ++address)
    for (int guess = 0; guess < 4; ++guess) {
      const auto res = login_from(server, "10.0." + std::to_string(address) + ".1", "10001", "guess");
      ASSERT_TRUE(res);
      refused += res->status == 429;
    }
  EXPECT_EQ(refused, 40) << "the account takes 1,000 guesses an hour";

  // Sign-in with the device token issued above: it passes at once despite the spent account budget
  // and keeps the same device token.
  const auto own = login_from(server, "203.0.113.7", "10001", "pw", device);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200) << own->body;
  EXPECT_EQ(device_of(own), device) << "the device keeps its token";

  // Two device values never issued for this account are treated as a new device and held to the
  // account's pacing.
  for (const std::string& unknown : {std::string(), std::string(64, '0')}) {
    const auto slowed = login_from(server, "203.0.113.8", "10001", "pw", unknown);
    ASSERT_TRUE(slowed);
    ASSERT_EQ(slowed->status, 429);
    const int retry_after = std::stoi(slowed->get_header_value("Retry-After"));
    EXPECT_GE(retry_after, 1);
    // 3600 s / 1000 attempts = 3.6 s between attempts, so the wait rounds to at most 4 s.
    EXPECT_LE(retry_after, 4) << "one attempt every 3.6 s, not a wait of an hour";
  }
  EXPECT_EQ(login_from(server, "203.0.113.8", "10002", "pw")->status, 200) << "other accounts go on";
  // 4 s covers the 3.6 s pacing, so the next new-device sign-in passes and is given a device token
  // of its own.
  server.advance_clock(std::chrono::seconds(4));
  const auto later = login_from(server, "203.0.113.8", "10001", "pw");
  EXPECT_EQ(later->status, 200);
  EXPECT_NE(device_of(later), device) << "a new device gets a token of its own";

  // A device's wrong passwords are its own: they delay it and nobody else.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(login_from(server, "203.0.113.7", "10001", "guess", device)->status, 401);
  // The device's four wrong passwords are enough to make even its right password wait.
  EXPECT_EQ(login_from(server, "203.0.113.7", "10001", "pw", device)->status, 429);
}

// A client reaching the service directly cannot pick the address it is
// limited and logged under; through a trusted balancer, the forwarded
// address is the client's.
TEST(Login, TheForwardedAddressCountsOnlyFromATrustedBalancer) {
  // A budget of two attempts per address: the third request fails only if all three are counted
  // under one address.
  const mek::login_limits limits{.per_address = 2};
  for (const bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    auto settings = behind_balancer(limits);
    // With no trusted proxy, X-Forwarded-For is ignored, and all three requests count against the
    // connecting address 127.0.0.1. That fills the budget of two and refuses the owner.
    if (!trusted)
      settings.proxies.clear();
    test_server server(settings);
    server.add_account("10001", "pw");
    EXPECT_EQ(login_from(server, "203.0.113.1", "20001", "guess")->status, 401);
    EXPECT_EQ(login_from(server, "203.0.113.2", "20002", "guess")->status, 401);
    EXPECT_EQ(login_from(server, "203.0.113.3", "10001", "pw")->status, trusted ? 200 : 429);
    const auto lines = server.log_lines(3);
    ASSERT_EQ(lines.size(), 3u);
    // The first of the three log lines names the address its request was counted under: the
    // forwarded one only when the balancer is trusted.
    EXPECT_NE(lines[0].find(trusted ? " 203.0.113.1 POST" : " 127.0.0.1 POST"), std::string::npos)
        << lines[0];
  }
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
  // Each case must be refused: a missing header, a missing or wrong scheme, a random token, the
  // token's own digest, and the token cut to 63 characters.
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

  // The Bearer scheme is matched regardless of letter case.
  httplib::Headers lowercase_scheme{{"Authorization", "bearer " + token}};
  EXPECT_EQ(server.client()
                .Post("/api/conversations", lowercase_scheme, R"({"peer":"10002"})", "application/json")
                ->status,
            200);

  // 25 hours is past the session's lifetime, so the same token is refused.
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
  // Everything after the page path's first three characters is the page's own token, which must
  // stay out of the logs as well.
  const std::string page_token = page.substr(3);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("secret-words"), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find(page_token), std::string::npos) << line;
  }
  // The login line keeps the method, path and status while leaving out the credentials.
  EXPECT_NE(lines.front().find("POST /api/login 200"), std::string::npos) << lines.front();
}

TEST(Login, ADisabledAccountIsShutOutWithinAMinuteAndLetBackInWhenEnabled) {
  test_server server;
  server.add_account("10001", "pw");
  server.add_account("10002", "pw");
  const std::string token = server.login("10001", "pw");
  const std::string page = server.open_page(token, "10002");
  const auto open = [&] { return server.post("/api/conversations", {{"peer", "10002"}}, token)->status; };

  // Disabling the account blocks a new login and the open page at once.
  ASSERT_TRUE(server.storage().set_disabled("10001", true));
  EXPECT_EQ(try_login(server, "10001", "pw")->status, 401);
  EXPECT_EQ(server.client().Get(page)->status, 403);
  // A session the service has in memory is asked about again within a minute.
  server.advance_clock(std::chrono::seconds(61));
  // Past the recheck, the token already held in memory is refused as well.
  EXPECT_EQ(open(), 401);

  ASSERT_TRUE(server.storage().set_disabled("10001", false));
  // Enabling the account again lets the same token work; the session was not deleted.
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
  // 61 s gives the in-memory session time to be checked again, as in the disabled-account test.
  server.advance_clock(std::chrono::seconds(61));
  EXPECT_EQ(server.post("/api/conversations", {{"peer", "10002"}}, token)->status, 401);
  EXPECT_EQ(try_login(server, "10001", "old")->status, 401);
  EXPECT_EQ(try_login(server, "10001", "new")->status, 200);
}

TEST(Login, ANewPasswordEndsTheAccountsDeviceTokens) {
  test_server server;
  server.add_account("10001", "old");
  const std::string device =
      device_of(server.post("/api/login", {{"account", "10001"}, {"password", "old"}}));
  ASSERT_FALSE(device.empty());
  const auto again = [&](const char* password) {
    return device_of(
        server.post("/api/login", {{"account", "10001"}, {"password", password}, {"device", device}}));
  };
  EXPECT_EQ(again("old"), device);
  ASSERT_TRUE(
      server.storage().set_password_hash("10001", mek::hash_password("new", mek::password_cost::cheapest())));
  // Signing in with the new password and the old device token yields a different, newly issued
  // device token.
  const std::string after = again("new");
  EXPECT_FALSE(after.empty());
  EXPECT_NE(after, device) << "the old device token is no longer known";
}

} // namespace
