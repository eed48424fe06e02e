#include "exchange/requests.h"

#include "tests/exchange/temp_folder.h"

#include <gtest/gtest.h>

using namespace exchange;

// What the client writes, the companions read back: each value as typed, but
// for what a profile line cannot carry. The message keeps everything, line
// breaks and the blanks at its ends included: it travels escaped. The
// requests stand side by side in one file, so each case writes all three
// over the last.
TEST(requests, come_back_through_the_companions_reader) {
  struct {
    std::string typed;
    std::string read;    // by the companions, in a login or page request
    std::string message; // the message's text, read back
  } cases[] = {
      {"10001", "10001", "10001"},
      {"", "", ""},
      {"密码 pass", "密码 pass", "密码 pass"},
      {"x\r\n[login_request]\npassword=forged", "x  [login_request] password=forged", // stays on its line
       "x\n[login_request]\npassword=forged"},
      {"C:\\t \\u{41}", "C:\\t \\u{41}", "C:\\t \\u{41}"},
      {" pw ", "pw", " pw "},                 // blanks around a value are dropped, as on Windows,
      {"\"quoted\"", "quoted", "\"quoted\""}, // and so is one pair of quotes
      {"😀", "??", "😀"},                       // '?' for each UTF-16 unit outside the code page
  };
  temp_exchange dir;
  const auto folder = dir.folder();
  char n = '0';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::string id = std::string(31, 'a') + n++;
    ASSERT_TRUE(write_request(folder, login_request{c.typed, c.typed + "pw"}));
    ASSERT_TRUE(write_request(folder, page_request{c.typed}));
    ASSERT_TRUE(write_request(folder, send_request{id, c.typed}));

    EXPECT_EQ(read_login_request(folder).account, c.read);
    EXPECT_EQ(read_user(folder), c.read);
    EXPECT_EQ(read_page_request(folder).recipient, c.read);
    const send_request send = read_send_request(folder);
    EXPECT_EQ(send.id, id);
    EXPECT_EQ(send.text, c.message);
  }
  ASSERT_TRUE(write_request(folder, login_request{"10001", "pw"}));
  EXPECT_EQ(read_login_request(folder).password, "pw");
  ASSERT_TRUE(blank_password(folder));
  EXPECT_EQ(read_login_request(folder).password, "");
  EXPECT_EQ(read_login_request(folder).account, "10001");
}

TEST(requests, a_missing_entry_reads_as_empty) {
  temp_exchange dir;
  EXPECT_EQ(read_login_request(dir.folder()).account, "");
  EXPECT_EQ(read_user(dir.folder()), std::nullopt);
  EXPECT_EQ(read_send_request(dir.folder()).text, "");
  EXPECT_FALSE(write_request(exchange_folder(dir.folder().root() / "missing"), page_request{"10002"}));
}

TEST(login_answer, only_the_number_three_is_accepted) {
  for (const char* yes : {"3", "03", "3.0", "3.", "+3", " 3 ", "3\n", "\t3.000\r\n", "003.0"})
    EXPECT_TRUE(is_login_accepted(yes)) << yes;
  for (const char* no : {"", " ", "1", "0", "2", "-3", "30", "3.1", "3e0", "0x3", "3a", "three", "3 3", ".",
                         "+", "3..0", "1,3", "３"})
    EXPECT_FALSE(is_login_accepted(no)) << no;
  // What init.exe answers, the client reads as it means.
  for (const auto answer :
       {login_answer::refused, login_answer::unreachable, login_answer::accepted, login_answer::failed})
    EXPECT_EQ(is_login_accepted(answer_line(answer)), answer == login_answer::accepted)
        << answer_line(answer);
  EXPECT_EQ(answer_line(login_answer::accepted), "3");
}

TEST(send_receipt, names_the_request_it_is_about) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(read_receipt(receipt_line(id, send_outcome::kept), id), send_outcome::kept);
  EXPECT_EQ(read_receipt(receipt_line(id, send_outcome::not_kept), id), send_outcome::not_kept);
  EXPECT_EQ(receipt_line(id, send_outcome::not_kept), id + " failed");
  for (const std::string& other :
       std::vector<std::string>{"", "fedcba9876543210fedcba9876543210", id + " ", id + " failedx", id + "0"})
    EXPECT_EQ(read_receipt(other, id), std::nullopt) << other;
}
