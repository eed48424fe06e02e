#include "client/login_flow.h"

#include "tests/client/manual_clock.h"
#include "tests/client/scripted_exchange.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using client::login_flow;
using exchange::companion;

namespace {

std::string stored_password(const scripted_exchange& exchange) {
  return exchange::read_login_request(exchange.folder()).password;
}

} // namespace

// Two requests in one wait: the first answer is judged, and the password
// stays in the information file until the second init.exe has answered too.
TEST(login_flow, keeps_the_password_until_every_init_started_has_answered) {
  scripted_exchange exchange;
  manual_clock clock;
  login_flow login(exchange, clock);
  const auto answer_file = exchange.folder().login_answer();

  ASSERT_TRUE(login.request({"10001", "pw"}));
  ASSERT_TRUE(login.request({"10001", "pw"}));
  EXPECT_EQ(exchange.starts(companion::init), 2);
  EXPECT_EQ(login.check(), login_flow::verdict::none);

  scripted_exchange::answer(answer_file, "3");
  EXPECT_EQ(login.check(), login_flow::verdict::accepted);
  EXPECT_TRUE(login.waiting());
  EXPECT_EQ(stored_password(exchange), "pw");
  EXPECT_EQ(login.check(), login_flow::verdict::none); // the same answer is not fresh again

  scripted_exchange::answer(answer_file, "1");
  EXPECT_EQ(login.check(), login_flow::verdict::none); // judged once
  EXPECT_FALSE(login.waiting());
  EXPECT_EQ(stored_password(exchange), "");
}

// An init.exe that never answers: refused once the patience runs out, and the
// password goes all the same.
TEST(login_flow, refuses_when_no_answer_comes_in_time) {
  scripted_exchange exchange;
  manual_clock clock;
  login_flow login(exchange, clock);
  ASSERT_TRUE(login.request({"10001", "pw"}));
  clock.advance(client::answer_wait::patience - 1ms);
  EXPECT_EQ(login.check(), login_flow::verdict::none);
  EXPECT_EQ(stored_password(exchange), "pw");
  clock.advance(1ms);
  EXPECT_EQ(login.check(), login_flow::verdict::refused);
  EXPECT_FALSE(login.waiting());
  EXPECT_EQ(stored_password(exchange), "");
}
