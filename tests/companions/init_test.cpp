/*
 * Tests init.exe, which reads an account and password from the login request files, signs in at
 * the service named in the settings and writes a one-digit login answer. The parameterized rows
 * compare that answer and the number of logins the fake_service counted. They then use
 * companion::load_session to check that a session exists only after answer 3 and carries the
 * account, token and address. Further tests cover an unreachable service, the exact password bytes
 * and the session file's mode, reuse of the device token between sign-ins, and settings that name
 * no usable address.
 */
#include "companions/session.h"
#include "tests/companions/companion_run.h"
#include "tests/companions/fake_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// answer is the digit init.exe must write. asks_service says whether the service may be contacted
// at all; a non-digit account is turned away without a login.
struct login_case {
  const char* name;
  std::string account;
  std::string password;
  std::optional<fake_service::scripted> service_answer; // instead of checking the password
  std::string answer;
  bool asks_service;
};

void PrintTo(const login_case& c, std::ostream* out) {
  *out << c.name;
}

class init_answers : public testing::TestWithParam<login_case> {};

TEST_P(init_answers, writes_the_login_answer_and_keeps_the_session_only_on_success) {
  const login_case& c = GetParam();
  fake_service service;
  service.add_account("10001", "密码 pass");
  if (c.service_answer)
    service.script_login(*c.service_answer);
  companion_folder exchange;
  exchange.use_service(service.url());
  exchange.request("login_request", "mek_account", c.account);
  exchange.request("login_request", "password", c.password);

  exchange.run("init.exe");

  EXPECT_EQ(companion_folder::read(exchange.folder().login_answer()), c.answer + "\r\n");
  // The login count tells a local refusal, as in account_not_digits, apart from a refusal the
  // service gave.
  EXPECT_EQ(service.logins(), c.asks_service ? 1 : 0);
  const auto session = companion::load_session(exchange.folder());
  // 3 is the only answer after which a session may exist. Answers 1 and 4 must leave the folder
  // without one.
  if (c.answer == "3") {
    ASSERT_TRUE(session);
    EXPECT_EQ(session->account, c.account);
    EXPECT_EQ(session->token, fake_service::token_for(c.account));
    EXPECT_EQ(session->url, service.url());
  } else {
    EXPECT_FALSE(session);
  }
}

// Answer 1 covers both a wrong password and an unknown account. Answer 4 covers a rate limit, a
// server fault and a 200 whose token init.exe does not accept. The scripted rows answer without
// the password being checked.
const login_case login_cases[] = {
    {"right_password", "10001", "密码 pass", std::nullopt, "3", true},
    {"wrong_password", "10001", "密码", std::nullopt, "1", true},
    {"unknown_account", "10009", "密码 pass", std::nullopt, "1", true},
    {"account_not_digits", "10a01", "密码 pass", std::nullopt, "1", false},
    {"rate_limited", "10001", "密码 pass", fake_service::scripted{429, R"({"error":"too many attempts"})"},
     "4", true},
    {"service_fault", "10001", "密码 pass", fake_service::scripted{500, R"({"error":"internal"})"}, "4",
     true},
    {"malformed_token", "10001", "密码 pass", fake_service::scripted{200, R"({"token":"short"})"}, "4", true},
};

INSTANTIATE_TEST_SUITE_P(cases, init_answers, testing::ValuesIn(login_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(init, answers_2_when_the_service_is_unreachable) {
  fake_service service;
  service.stop();
  companion_folder exchange;
  exchange.use_service(service.url());
  exchange.request("login_request", "mek_account", "10001");
  exchange.request("login_request", "password", "x");

  const auto result = exchange.run("init.exe");

  EXPECT_EQ(companion_folder::read(exchange.folder().login_answer()), "2\r\n");
  EXPECT_NE(result.errors.find("no answer from the service"), std::string::npos) << result.errors;
}

TEST(init, sends_the_password_as_typed_and_keeps_the_session_for_its_owner_alone) {
  fake_service service;
  service.add_account("10001", "密码 pass");
  companion_folder exchange;
  exchange.use_service(service.url());
  exchange.request("login_request", "mek_account", "10001");
  exchange.request("login_request", "password", "密码 pass");
  // A session file left readable by others must not stay so.
  exchange.sign_in(service.url(), "10002");
  ::chmod(companion::session_file(exchange.folder()).c_str(), 0644);

  ASSERT_EQ(exchange.run("init.exe").exit_code, 0);

  // The password contains non-ASCII characters and a space, and must reach the service unchanged.
  EXPECT_EQ(service.last_login_password(), "密码 pass");
  struct stat info {};
  ASSERT_EQ(::stat(companion::session_file(exchange.folder()).c_str(), &info), 0);
  // The session was 10002's with mode 0644 before the run. init.exe must leave 10001's session
  // with mode 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(companion::load_session(exchange.folder())->account, "10001");
}

// The device token of a sign-in goes with the same account's next one here,
// and to no other account or service.
TEST(init, sends_the_device_token_of_the_accounts_last_sign_in) {
  fake_service service;
  service.add_account("10001", "pw");
  service.add_account("10002", "pw");
  companion_folder exchange;
  exchange.use_service(service.url());
  // Each call writes both login values, runs init.exe and returns the device token the service
  // received at that login, which is empty when none came.
  const auto sign_in = [&](const char* account, const char* password) {
    exchange.request("login_request", "mek_account", account);
    exchange.request("login_request", "password", password);
    exchange.run("init.exe");
    return service.last_login_device();
  };

  EXPECT_EQ(sign_in("10001", "pw"), "") << "a first sign-in has none";
  EXPECT_EQ(companion::load_session(exchange.folder())->device, fake_service::device_token(1));
  // A refused sign-in still sends the stored token, and the session keeps it.
  EXPECT_EQ(sign_in("10001", "wrong"), fake_service::device_token(1));
  EXPECT_EQ(companion::load_session(exchange.folder())->device, fake_service::device_token(1))
      << "a refusal keeps it";
  EXPECT_EQ(sign_in("10001", "pw"), fake_service::device_token(1));
  // 10002's first sign-in sends nothing, because the stored token came with 10001's sign-in.
  EXPECT_EQ(sign_in("10002", "pw"), "") << "another account's token stays home";

  // other listens at a different address. The token handed out by service must not be sent there,
  // even for an account that signed in at service.
  fake_service other;
  other.add_account("10002", "pw");
  exchange.use_service(other.url());
  exchange.request("login_request", "mek_account", "10002");
  exchange.run("init.exe");
  EXPECT_EQ(other.last_login_device(), "") << "another service's token stays home";
}

// Without a usable settings file no address is guessed: init.exe answers 4
// and get_url.exe shows a page that says no service is configured.
TEST(settings, missing_or_broken_settings_reach_no_service) {
  fake_service service;
  service.add_account("10001", "pw");
  // The four cases are no file, an empty url, a url under another section and a url without a
  // scheme. Each must count as no configured service.
  for (const char* settings :
       {"", "[server]\r\nurl=\r\n", "[other]\r\nurl=x\r\n", "[server]\r\nurl=127.0.0.1:8080\r\n"}) {
    companion_folder exchange;
    if (*settings)
      companion_folder::write(exchange.folder().configurations() / "mek_companion.ini", settings);
    exchange.request("user_information", "user_mek_account", "10001");
    exchange.request("login_request", "mek_account", "10001");
    exchange.request("login_request", "password", "pw");
    exchange.request("aim_information", "aim_mek_account", "10002");

    exchange.run("init.exe");
    exchange.run("get_url.exe");

    EXPECT_EQ(companion_folder::read(exchange.folder().login_answer()), "4\r\n") << settings;
    EXPECT_NE(companion_folder::read(exchange.cache() / "notice.html").find("尚未配置服务器地址"),
              std::string::npos)
        << settings;
    EXPECT_TRUE(companion_folder::read(exchange.folder().page_answer()).starts_with("file://")) << settings;
  }
  // In none of the four cases may either program reach the running service.
  EXPECT_EQ(service.logins(), 0);
}

} // namespace
